-- One row per data-subject erasure request (who asked, for whom, why, how
-- many directory rows were deactivated). Written once, never changed.
CREATE TABLE IF NOT EXISTS gdpr_erasure_log (
    id               UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id        TEXT        NOT NULL,
    target_user      TEXT        NOT NULL,
    requested_by     TEXT        NOT NULL,
    reason           TEXT        NOT NULL DEFAULT '',
    records_deleted  BIGINT      NOT NULL DEFAULT 0,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS gdpr_erasure_log_tenant_idx
    ON gdpr_erasure_log (tenant_id, created_at DESC);
