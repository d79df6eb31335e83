-- MySQL compares the host part of an account without regard to case, so
-- 'app'@'localhost' and 'app'@'LOCALHOST' are one account on the node. Two
-- live rows (of any sites) must not both claim it, or one site's delete job
-- would drop the other's account. The user name part stays case-sensitive,
-- as in MySQL; live database names stay unique as the first migration has
-- them.
DROP INDEX site_database_users_account_live_key;
CREATE UNIQUE INDEX site_database_users_account_live_key
    ON site_database_users (username, lower(host)) WHERE deleted_at IS NULL;
