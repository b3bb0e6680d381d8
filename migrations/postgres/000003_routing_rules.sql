-- Tenant routing rules. id is TEXT (a generated UUID) so that a caller's
-- arbitrary path ID is compared, never rejected as malformed input. The
-- conditions column holds the JSON list (or JSON null for an absent list),
-- action the JSON action object. updated_at follows every update.
CREATE TABLE IF NOT EXISTS routing_rules (
    id           TEXT        PRIMARY KEY DEFAULT gen_random_uuid()::text,
    tenant_id    TEXT        NOT NULL,
    name         TEXT        NOT NULL,
    description  TEXT,
    conditions   JSONB       NOT NULL DEFAULT 'null'::jsonb,
    action       JSONB       NOT NULL,
    priority     BIGINT      NOT NULL DEFAULT 100,
    is_enabled   BOOLEAN     NOT NULL DEFAULT TRUE,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS routing_rules_tenant_priority_idx
    ON routing_rules (tenant_id, priority) WHERE is_enabled;

CREATE OR REPLACE FUNCTION routing_rules_touch() RETURNS trigger AS $$
BEGIN
    NEW.updated_at := NOW();
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS routing_rules_touch ON routing_rules;
CREATE TRIGGER routing_rules_touch BEFORE UPDATE ON routing_rules
    FOR EACH ROW EXECUTE FUNCTION routing_rules_touch();
