-- Register of processing activities, one row per AI use case of a tenant.
-- Rows are never removed: deletion clears is_active. The three lists are JSON
-- arrays of strings; ai_act_answers is the last classification's answers
-- (NULL when unclassified). tenant_id is TEXT so tenant IDs need not be UUIDs.
CREATE TABLE IF NOT EXISTS processing_registry (
    id                 UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id          TEXT        NOT NULL,
    use_case_name      TEXT        NOT NULL,
    legal_basis        TEXT        NOT NULL,
    purpose            TEXT        NOT NULL,
    data_categories    JSONB       NOT NULL DEFAULT '[]',
    recipients         JSONB       NOT NULL DEFAULT '[]',
    processors         JSONB       NOT NULL DEFAULT '[]',
    retention_period   TEXT        NOT NULL,
    security_measures  TEXT,
    controller_name    TEXT,
    risk_level         TEXT,
    ai_act_answers     JSONB,
    is_active          BOOLEAN     NOT NULL DEFAULT TRUE,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS processing_registry_tenant_idx
    ON processing_registry (tenant_id, created_at DESC);
