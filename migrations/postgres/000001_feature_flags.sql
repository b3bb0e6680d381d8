-- Feature flags per tenant; a NULL tenant_id is a global flag that applies to
-- every tenant without a row of its own. tenant_id is TEXT so tenant IDs need
-- not be UUIDs. NULLS NOT DISTINCT makes global rows conflict too, so the
-- upsert on (tenant_id, name) keeps one row per global flag as well.
CREATE TABLE IF NOT EXISTS feature_flags (
    id          UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id   TEXT,
    name        TEXT        NOT NULL,
    is_enabled  BOOLEAN     NOT NULL DEFAULT FALSE,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT feature_flags_tenant_name_key UNIQUE NULLS NOT DISTINCT (tenant_id, name)
);

CREATE INDEX IF NOT EXISTS feature_flags_name_idx ON feature_flags (name);
