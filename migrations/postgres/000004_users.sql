-- The tenant user directory managed through the admin API. An e-mail address
-- is unique within its tenant. id is TEXT (a generated UUID) so that an ID of
-- any shape compares as "no such user" instead of failing a cast.
CREATE TABLE IF NOT EXISTS users (
    id          TEXT        PRIMARY KEY DEFAULT gen_random_uuid()::text,
    tenant_id   TEXT        NOT NULL,
    email       TEXT        NOT NULL,
    name        TEXT        NOT NULL,
    department  TEXT,
    role        TEXT        NOT NULL DEFAULT 'user',
    is_active   BOOLEAN     NOT NULL DEFAULT TRUE,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT users_tenant_email_key UNIQUE (tenant_id, email)
);

CREATE INDEX IF NOT EXISTS users_tenant_created_idx ON users (tenant_id, created_at DESC);
