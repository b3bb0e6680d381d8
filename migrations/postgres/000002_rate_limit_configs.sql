-- Per-tenant rate limit overrides, loaded into the limiter at start.
-- Values are stored as given (0 and negatives included); the limiter treats
-- 0 or less as 1.
CREATE TABLE IF NOT EXISTS rate_limit_configs (
    tenant_id         TEXT        PRIMARY KEY,
    requests_per_min  BIGINT      NOT NULL,
    burst_size        BIGINT      NOT NULL,
    user_rpm          BIGINT      NOT NULL,
    user_burst        BIGINT      NOT NULL,
    is_enabled        BOOLEAN     NOT NULL DEFAULT TRUE,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
