CREATE TABLE IF NOT EXISTS audit_logs
-- Audit trail of chat completions: one row per request that reached dispatch.
-- Rows are inserted by position, so the columns keep this order. Partitioned by
-- month and sorted for per-tenant time-range reads. Applied at every start:
-- every statement is create-if-absent. The comment sits inside the statement:
-- a piece that begins with a comment line is skipped whole.
(
    request_id        String,
    tenant_id         String,
    user_id           String,
    timestamp         DateTime,
    model_requested   String,
    model_used        String,
    provider          String,
    department        String,
    user_role         String,
    prompt_hash       String,
    response_hash     String,
    prompt_anonymized String,
    sensitivity_level String,
    token_input       UInt32,
    token_output      UInt32,
    token_total       UInt32,
    cost_usd          Float64,
    latency_ms        UInt32,
    status            String,
    error_type        String,
    pii_entity_count  UInt16,
    stream            UInt8
)
ENGINE = MergeTree()
PARTITION BY toYYYYMM(timestamp)
ORDER BY (tenant_id, timestamp, request_id);
