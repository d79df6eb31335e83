-- Sign-in state that must not be shared by everyone who types an account's
-- name.
--
-- Failed sign-ins are counted, and lock, per account and client network
-- (an IPv4 address, an IPv6 /64): an account-wide lock would let anyone who
-- knows an administrator's name lock that administrator out. A row is
-- removed by a successful sign-in from the same network, or with the login
-- audit rows of its time once they pass their retention.
CREATE TABLE login_failures (
    user_id         uuid NOT NULL REFERENCES user_account (id) ON DELETE CASCADE,
    client          text NOT NULL,
    failed_attempts bigint NOT NULL DEFAULT 0,
    locked_until    timestamptz,
    updated_at      timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, client)
);
CREATE INDEX login_failures_updated_at_idx ON login_failures (updated_at);

-- The time step of the last two-factor code accepted for the account: a
-- code (and any older one) works only once, also across restarts.
ALTER TABLE user_account ADD COLUMN totp_last_step bigint;

-- Whether the sign-in that opened a session checked a two-factor code; a
-- refresh carries it over to the next token.
ALTER TABLE user_sessions ADD COLUMN totp_verified boolean NOT NULL DEFAULT false;

-- The hourly retention sweep deletes by age.
CREATE INDEX login_audit_created_at_idx ON login_audit (created_at);

-- Locks that failed sign-ins put on whole accounts are lifted: from now on
-- they live per client network. A hosting user locked this way could
-- otherwise never own a new site again.
UPDATE user_account SET status = 'active', failed_login_attempts = 0, locked_until = NULL,
       updated_at = now()
 WHERE status = 'locked' AND locked_until IS NOT NULL;
