-- Agent jobs waiting for Redis. A service writes the job here in the same
-- transaction as the rows it changed, so a job exists exactly when its
-- change was committed; the server's relay publishes and pushes the entries
-- oldest first and deletes each one once Redis has taken it. envelope holds
-- the JSON bytes as they go into the list, unchanged.
CREATE TABLE job_outbox (
    id          bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    event_type  text NOT NULL,
    node_id     text NOT NULL DEFAULT '',
    envelope    text NOT NULL,
    announce    boolean NOT NULL,
    created_at  timestamptz NOT NULL DEFAULT now()
);
-- The relay drops entries past the job lists' own 24-hour expiry by age.
CREATE INDEX job_outbox_created_at_idx ON job_outbox (created_at);
