-- Every change to feature_flags, whoever makes it (the admin API of any
-- replica, a migration, an operator with psql), is announced on the
-- service's change channel, so that each gateway drops the flag answers it
-- remembers at once instead of after its cache's time-to-live.
CREATE OR REPLACE FUNCTION feature_flags_announce() RETURNS trigger AS $$
BEGIN
    PERFORM pg_notify('ostrane_changes', '{"kind":"feature_flags"}');
    RETURN NULL;
END;
$$ LANGUAGE plpgsql;

DROP TRIGGER IF EXISTS feature_flags_announce ON feature_flags;
CREATE TRIGGER feature_flags_announce AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON feature_flags
    FOR EACH STATEMENT EXECUTE FUNCTION feature_flags_announce();
