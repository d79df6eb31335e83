-- The server drives exactly one node. The registration route checks for a
-- live node before it inserts one, but two registrations at the same time
-- can both pass that check; this index lets only one of them insert. Its
-- key is a constant, so any two live rows collide; deleted rows do not
-- count, and a new node can be registered after the old one is deleted.
--
-- A database that already holds more than one live node is not changed:
-- which of them the agent uses is the operator's call, so the migration
-- stops and says what to do.

DO $$
DECLARE
    live bigint;
BEGIN
    SELECT count(*) INTO live FROM server_nodes WHERE deleted_at IS NULL;
    IF live > 1 THEN
        RAISE EXCEPTION 'server_nodes holds % live nodes; only one is allowed', live
            USING HINT = 'Delete all but the node the agent uses '
                         '(DELETE /api/admin/infrastructure/nodes/:id), then migrate again.';
    END IF;
END
$$;

CREATE UNIQUE INDEX server_nodes_one_live_idx ON server_nodes ((true)) WHERE deleted_at IS NULL;
