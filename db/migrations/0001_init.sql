-- The whole schema of the control plane: accounts and sessions, the server
-- node, the nginx runtime registry, sites and everything hanging off them,
-- and traffic metrics. Several tables are filled by the node agent and only
-- read by the server; their columns follow what the server reads.
--
-- Conventions:
--   * ids are uuid with gen_random_uuid() as default, also where the server
--     supplies its own, so that the agent and operators can insert too;
--   * every column that some insert leaves out has a default, and columns
--     the server reads as always present are NOT NULL;
--   * soft-deleted rows keep their data; live-row uniqueness and lookups use
--     partial indexes "WHERE deleted_at IS NULL";
--   * JSON columns are jsonb and may hold NULL (readers treat it as empty).

CREATE TYPE user_status AS ENUM ('active', 'inactive', 'pending', 'locked', 'suspended', 'deleted');

-- Accounts -----------------------------------------------------------------

CREATE TABLE role (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name        text NOT NULL UNIQUE,
    description text,
    created_at  timestamptz NOT NULL DEFAULT now()
);

INSERT INTO role (name, description) VALUES
    ('user', 'Hosting user'),
    ('system_admin', 'System administrator');

CREATE TABLE user_account (
    id                    uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    username              text NOT NULL,
    email                 text,
    password_hash         text NOT NULL,
    password_history      text[] NOT NULL DEFAULT '{}',
    totp_enabled          boolean NOT NULL DEFAULT false,
    totp_secret           text,
    display_name          text,
    avatar_url            text,
    phone                 text,
    email_verified        boolean NOT NULL DEFAULT false,
    phone_verified        boolean NOT NULL DEFAULT false,
    locale                text NOT NULL DEFAULT '',
    timezone              text NOT NULL DEFAULT '',
    country               text,
    role_id               uuid REFERENCES role (id) ON DELETE SET NULL,
    permissions           jsonb DEFAULT '[]',
    status                user_status NOT NULL DEFAULT 'active',
    plan                  text NOT NULL DEFAULT 'free',
    failed_login_attempts bigint NOT NULL DEFAULT 0,
    locked_until          timestamptz,
    last_password_change  timestamptz NOT NULL DEFAULT now(),
    login_risk_score      bigint NOT NULL DEFAULT 0,
    owned_nodes           jsonb DEFAULT '[]',
    owned_projects        bigint NOT NULL DEFAULT 0,
    total_sites           bigint NOT NULL DEFAULT 0,
    total_bandwidth_gb    double precision NOT NULL DEFAULT 0,
    used_bandwidth_gb     double precision NOT NULL DEFAULT 0,
    account_storage_gb    double precision NOT NULL DEFAULT 0,
    used_storage_gb       double precision NOT NULL DEFAULT 0,
    metadata              jsonb DEFAULT '{}',
    preferences           jsonb DEFAULT '{}',
    created_at            timestamptz NOT NULL DEFAULT now(),
    updated_at            timestamptz NOT NULL DEFAULT now(),
    last_login_at         timestamptz,
    deleted_at            timestamptz
);

-- Sign-in looks a live account up by name; deleted accounts are renamed to
-- a tombstone, so names are unique among live rows only.
CREATE UNIQUE INDEX user_account_username_live_key ON user_account (username) WHERE deleted_at IS NULL;
CREATE INDEX user_account_role_id_idx ON user_account (role_id);
CREATE INDEX user_account_created_at_live_idx ON user_account (created_at DESC) WHERE deleted_at IS NULL;

CREATE TABLE user_sessions (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id       uuid NOT NULL REFERENCES user_account (id) ON DELETE CASCADE,
    refresh_token text NOT NULL,  -- a hash of the refresh token, never the token
    ip_address    text NOT NULL DEFAULT '',
    user_agent    text NOT NULL DEFAULT '',
    expires_at    timestamptz NOT NULL,
    created_at    timestamptz NOT NULL DEFAULT now(),
    last_used_at  timestamptz NOT NULL DEFAULT now(),
    revoked_at    timestamptz
);

CREATE INDEX user_sessions_user_id_idx ON user_sessions (user_id);

-- An audit trail outlives what it mentions: no foreign key on user_id.
CREATE TABLE login_audit (
    id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id        uuid,
    username       text NOT NULL DEFAULT '',
    ip_address     text NOT NULL DEFAULT '',
    user_agent     text NOT NULL DEFAULT '',
    success        boolean NOT NULL DEFAULT false,
    failure_reason text,
    created_at     timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX login_audit_user_id_idx ON login_audit (user_id, created_at DESC);

CREATE TABLE account_runtime (
    account_id      uuid PRIMARY KEY REFERENCES user_account (id) ON DELETE CASCADE,
    system_username text NOT NULL,
    home_dir        text NOT NULL DEFAULT '',
    sites_dir       text NOT NULL DEFAULT '',
    logs_dir        text NOT NULL DEFAULT '',
    backup_dir      text NOT NULL DEFAULT '',
    disk_quota_mb   bigint,
    created_at      timestamptz NOT NULL DEFAULT now(),
    updated_at      timestamptz NOT NULL DEFAULT now(),
    deleted_at      timestamptz
);

CREATE TABLE user_provisioning_task (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id       uuid NOT NULL REFERENCES user_account (id) ON DELETE CASCADE,
    node_id       uuid,
    status        text NOT NULL DEFAULT 'pending',
    progress      bigint NOT NULL DEFAULT 0,
    error_message text,
    started_at    timestamptz,
    completed_at  timestamptz,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX user_provisioning_task_user_id_idx ON user_provisioning_task (user_id, created_at DESC);

CREATE TABLE user_provisioning_step (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    task_id       uuid NOT NULL REFERENCES user_provisioning_task (id) ON DELETE CASCADE,
    step_key      text NOT NULL,
    step_name     text NOT NULL DEFAULT '',
    step_order    bigint NOT NULL DEFAULT 0,
    status        text NOT NULL DEFAULT 'pending',
    progress      bigint NOT NULL DEFAULT 0,
    payload       jsonb DEFAULT '{}',
    output_log    text,
    error_message text,
    started_at    timestamptz,
    completed_at  timestamptz,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX user_provisioning_step_task_id_idx ON user_provisioning_step (task_id, step_order);

-- Infrastructure -------------------------------------------------------------

CREATE TABLE server_nodes (
    id             uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    hostname       text NOT NULL,
    display_name   text NOT NULL DEFAULT '',
    node_type      text NOT NULL DEFAULT 'single',
    status         text NOT NULL DEFAULT 'active',
    ip_address     inet NOT NULL,
    port           bigint NOT NULL DEFAULT 0,
    api_key        text,  -- SHA-256 digest of the agent key, NULL once revoked
    region         text NOT NULL DEFAULT '',
    datacenter     text NOT NULL DEFAULT '',
    rack_unit      text NOT NULL DEFAULT '',
    cpu_cores      bigint NOT NULL DEFAULT 0,
    memory_gb      bigint NOT NULL DEFAULT 0,
    disk_gb        bigint NOT NULL DEFAULT 0,
    supports_web   boolean NOT NULL DEFAULT false,
    supports_db    boolean NOT NULL DEFAULT false,
    supports_mail  boolean NOT NULL DEFAULT false,
    supports_dns   boolean NOT NULL DEFAULT false,
    is_localhost   boolean NOT NULL DEFAULT false,
    bind_address   text NOT NULL DEFAULT '',
    first_seen     timestamptz NOT NULL DEFAULT now(),
    last_heartbeat timestamptz,
    created_at     timestamptz NOT NULL DEFAULT now(),
    updated_at     timestamptz NOT NULL DEFAULT now(),
    deleted_at     timestamptz
);

-- The readiness gate counts live nodes on almost every request.
CREATE INDEX server_nodes_live_idx ON server_nodes (created_at DESC) WHERE deleted_at IS NULL;

CREATE TABLE nginx_runtimes (
    id                          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    node_id                     uuid NOT NULL REFERENCES server_nodes (id),
    runtime_name                text NOT NULL DEFAULT '',
    runtime_type                text NOT NULL DEFAULT '',
    status                      text NOT NULL DEFAULT '',
    is_installed                boolean NOT NULL DEFAULT false,
    management_mode             text NOT NULL DEFAULT '',
    config_mode                 text NOT NULL DEFAULT '',
    install_source              text NOT NULL DEFAULT '',
    discovery_source            text NOT NULL DEFAULT '',
    detected_version            text NOT NULL DEFAULT '',
    binary_hash                 text NOT NULL DEFAULT '',
    configure_arguments         text NOT NULL DEFAULT '',
    nginx_binary_path           text NOT NULL DEFAULT '',
    nginx_config_path           text NOT NULL DEFAULT '',
    nginx_pid_path              text NOT NULL DEFAULT '',
    nginx_service_name          text NOT NULL DEFAULT '',
    nginx_modules_path          text NOT NULL DEFAULT '',
    nginx_logs_path             text NOT NULL DEFAULT '',
    nginx_temp_path             text NOT NULL DEFAULT '',
    managed_include_path        text NOT NULL DEFAULT '',
    managed_sites_path          text NOT NULL DEFAULT '',
    managed_ssl_path            text NOT NULL DEFAULT '',
    managed_upstreams_path      text NOT NULL DEFAULT '',
    managed_cache_path          text NOT NULL DEFAULT '',
    backup_path                 text NOT NULL DEFAULT '',
    supports_http2              boolean NOT NULL DEFAULT false,
    supports_http3              boolean NOT NULL DEFAULT false,
    supports_stream             boolean NOT NULL DEFAULT false,
    supports_mail               boolean NOT NULL DEFAULT false,
    supports_brotli             boolean NOT NULL DEFAULT false,
    supports_geoip2             boolean NOT NULL DEFAULT false,
    supports_modsecurity        boolean NOT NULL DEFAULT false,
    supports_lua                boolean NOT NULL DEFAULT false,
    supports_hot_reload         boolean NOT NULL DEFAULT false,
    stub_status_enabled         boolean NOT NULL DEFAULT false,
    stub_status_url             text NOT NULL DEFAULT '',
    metrics_enabled             boolean NOT NULL DEFAULT false,
    master_pid                  bigint,
    worker_count                integer,
    uptime_seconds              bigint,
    last_validation_status      text,
    last_validation_error       text,
    last_validation_at          timestamptz,
    last_reload_at              timestamptz,
    last_reload_status          text,
    last_reload_error           text,
    backup_enabled              boolean NOT NULL DEFAULT false,
    rollback_enabled            boolean NOT NULL DEFAULT false,
    last_known_good_config_at   timestamptz,
    last_known_good_backup_path text,
    cluster_role                text,  -- free text; an update writes '' when no role is known
    tags                        jsonb DEFAULT '{}',
    metadata                    jsonb DEFAULT '{}',
    detected_at                 timestamptz,
    managed_at                  timestamptz,
    created_at                  timestamptz NOT NULL DEFAULT now(),
    updated_at                  timestamptz NOT NULL DEFAULT now()
);

-- Single-node mode: at most one runtime row, ever (a deleted runtime stays
-- as an inactive row). The create checks by count first; this closes the
-- race between two simultaneous creates.
CREATE UNIQUE INDEX nginx_runtimes_single_key ON nginx_runtimes ((true));
CREATE INDEX nginx_runtimes_node_id_idx ON nginx_runtimes (node_id);

CREATE TABLE nginx_runtime_metrics (
    id                    bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    runtime_id            uuid NOT NULL REFERENCES nginx_runtimes (id) ON DELETE CASCADE,
    active_connections    bigint,
    accepted_connections  bigint,
    handled_connections   bigint,
    total_requests        bigint,
    reading_connections   bigint,
    writing_connections   bigint,
    waiting_connections   bigint,
    requests_per_second   double precision,
    bytes_in_per_second   bigint,
    bytes_out_per_second  bigint,
    cpu_percent           double precision,
    memory_bytes          bigint,
    open_file_descriptors bigint,
    avg_request_time_ms   double precision,
    p95_request_time_ms   double precision,
    p99_request_time_ms   double precision,
    error_rate            double precision,
    http_4xx_per_second   double precision,
    http_5xx_per_second   double precision,
    collection_source     text NOT NULL DEFAULT '',
    collected_at          timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX nginx_runtime_metrics_runtime_idx ON nginx_runtime_metrics (runtime_id, collected_at DESC);

CREATE TABLE nginx_config_backups (
    id               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    runtime_id       uuid NOT NULL REFERENCES nginx_runtimes (id) ON DELETE CASCADE,
    backup_name      text NOT NULL DEFAULT '',
    backup_type      text NOT NULL DEFAULT '',
    backup_path      text NOT NULL DEFAULT '',
    checksum         text NOT NULL DEFAULT '',
    file_count       bigint NOT NULL DEFAULT 0,
    total_size_bytes bigint NOT NULL DEFAULT 0,
    created_by       text NOT NULL DEFAULT '',
    restore_point    boolean NOT NULL DEFAULT false,
    metadata         jsonb DEFAULT '{}',
    created_at       timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX nginx_config_backups_runtime_idx ON nginx_config_backups (runtime_id, created_at DESC);

CREATE TABLE nginx_reload_events (
    id                 uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    runtime_id         uuid NOT NULL REFERENCES nginx_runtimes (id) ON DELETE CASCADE,
    action_type        text NOT NULL DEFAULT '',
    status             text NOT NULL DEFAULT '',
    triggered_by       text NOT NULL DEFAULT '',
    config_test_passed boolean,
    validation_output  text,
    error_output       text,
    duration_ms        bigint,
    metadata           jsonb DEFAULT '{}',
    created_at         timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX nginx_reload_events_runtime_idx ON nginx_reload_events (runtime_id, created_at DESC);

-- Sites ----------------------------------------------------------------------

CREATE TABLE sites (
    id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    domain            text NOT NULL,
    owner_id          uuid NOT NULL REFERENCES user_account (id),
    stack             text NOT NULL DEFAULT '',
    php_version       text NOT NULL DEFAULT '0.0',
    node_port         bigint,
    docroot           text NOT NULL DEFAULT '',
    log_dir           text NOT NULL DEFAULT '',
    ssl_enabled       boolean NOT NULL DEFAULT false,
    ssl_cert_path     text,
    ssl_key_path      text,
    aliases           text[] NOT NULL DEFAULT '{}',
    is_active         boolean NOT NULL DEFAULT true,
    config_hash       text,
    last_generated_at timestamptz,
    config_status     text NOT NULL DEFAULT 'pending',
    config_error      text,
    last_applied_at   timestamptz,
    created_at        timestamptz NOT NULL DEFAULT now(),
    updated_at        timestamptz NOT NULL DEFAULT now(),
    deleted_at        timestamptz
);

-- A domain is served by at most one live site. The create checks first; the
-- index closes the race between two simultaneous creates.
CREATE UNIQUE INDEX sites_domain_live_key ON sites (domain) WHERE deleted_at IS NULL;
CREATE INDEX sites_owner_live_idx ON sites (owner_id, created_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX sites_created_at_live_idx ON sites (created_at DESC) WHERE deleted_at IS NULL;

CREATE TABLE nginx_managed_sites (
    id                 uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    runtime_id         uuid NOT NULL REFERENCES nginx_runtimes (id) ON DELETE CASCADE,
    site_id            uuid REFERENCES sites (id) ON DELETE SET NULL,
    domain             text NOT NULL DEFAULT '',
    config_path        text NOT NULL DEFAULT '',
    enabled            boolean NOT NULL DEFAULT false,
    ssl_enabled        boolean NOT NULL DEFAULT false,
    upstream_enabled   boolean NOT NULL DEFAULT false,
    cache_enabled      boolean NOT NULL DEFAULT false,
    waf_enabled        boolean NOT NULL DEFAULT false,
    rate_limit_enabled boolean NOT NULL DEFAULT false,
    last_deployed_at   timestamptz,
    created_at         timestamptz NOT NULL DEFAULT now(),
    updated_at         timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX nginx_managed_sites_runtime_idx ON nginx_managed_sites (runtime_id, domain);
CREATE INDEX nginx_managed_sites_site_idx ON nginx_managed_sites (site_id);
CREATE INDEX nginx_managed_sites_domain_idx ON nginx_managed_sites (domain);

CREATE TABLE site_backups (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id       uuid NOT NULL REFERENCES sites (id),
    backup_type   text NOT NULL DEFAULT 'full',
    status        text NOT NULL DEFAULT 'pending',
    file_path     text,
    file_size     bigint,
    checksum      text,
    error_message text,
    created_at    timestamptz NOT NULL DEFAULT now(),
    completed_at  timestamptz
);

CREATE INDEX site_backups_site_idx ON site_backups (site_id, created_at DESC);

-- MySQL databases, accounts and grants that the agent creates per site.
-- MySQL database names and user@host accounts are global to the node's
-- MySQL server, so two live rows may not claim the same one: otherwise one
-- tenant's delete job would drop another tenant's database.
CREATE TABLE site_databases (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id       uuid NOT NULL REFERENCES sites (id),
    name          text NOT NULL,
    engine        text NOT NULL DEFAULT 'mysql',
    charset       text NOT NULL DEFAULT 'utf8mb4',
    db_collation  text NOT NULL DEFAULT 'utf8mb4_unicode_ci',
    status        text NOT NULL DEFAULT 'pending',
    error_message text,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now(),
    deleted_at    timestamptz
);

CREATE UNIQUE INDEX site_databases_name_live_key ON site_databases (name) WHERE deleted_at IS NULL;
CREATE INDEX site_databases_site_live_idx ON site_databases (site_id, created_at DESC) WHERE deleted_at IS NULL;

CREATE TABLE site_database_users (
    id                  uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id             uuid NOT NULL REFERENCES sites (id),
    username            text NOT NULL,
    host                text NOT NULL DEFAULT 'localhost',
    status              text NOT NULL DEFAULT 'pending',
    error_message       text,
    password_updated_at timestamptz,
    created_at          timestamptz NOT NULL DEFAULT now(),
    updated_at          timestamptz NOT NULL DEFAULT now(),
    deleted_at          timestamptz
);

CREATE UNIQUE INDEX site_database_users_account_live_key ON site_database_users (username, host) WHERE deleted_at IS NULL;
CREATE INDEX site_database_users_site_live_idx ON site_database_users (site_id, created_at DESC) WHERE deleted_at IS NULL;

CREATE TABLE site_database_grants (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id       uuid NOT NULL REFERENCES sites (id),
    database_id   uuid NOT NULL REFERENCES site_databases (id),
    user_id       uuid NOT NULL REFERENCES site_database_users (id),
    privileges    text[] NOT NULL DEFAULT '{ALL}',
    status        text NOT NULL DEFAULT 'pending',
    error_message text,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now(),
    deleted_at    timestamptz
);

-- The assignment is an INSERT ... ON CONFLICT (database_id, user_id)
-- WHERE deleted_at IS NULL DO UPDATE: it needs exactly this index.
CREATE UNIQUE INDEX site_database_grants_pair_live_key ON site_database_grants (database_id, user_id) WHERE deleted_at IS NULL;
CREATE INDEX site_database_grants_site_live_idx ON site_database_grants (site_id, created_at DESC) WHERE deleted_at IS NULL;
CREATE INDEX site_database_grants_user_idx ON site_database_grants (user_id);

-- Audit rows: no foreign keys, they must survive whatever they describe.
CREATE TABLE site_database_audit_logs (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id       uuid,
    action        text NOT NULL DEFAULT '',
    status        text NOT NULL DEFAULT '',
    database_id   uuid,
    user_id       uuid,
    grant_id      uuid,
    database_name text NOT NULL DEFAULT '',
    username      text NOT NULL DEFAULT '',
    host          text NOT NULL DEFAULT '',
    error_message text,
    metadata      jsonb DEFAULT '{}',
    created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX site_database_audit_logs_site_idx ON site_database_audit_logs (site_id, created_at DESC);

CREATE TABLE ssl_certificates (
    id                   uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id              uuid NOT NULL REFERENCES sites (id),
    provider             text NOT NULL DEFAULT '',
    primary_domain       text NOT NULL DEFAULT '',
    domains              text[] NOT NULL DEFAULT '{}',
    status               text NOT NULL DEFAULT 'pending',
    certificate_path     text,
    private_key_path     text,
    issued_at            timestamptz,
    expires_at           timestamptz,
    auto_renew           boolean NOT NULL DEFAULT false,
    last_renewal_attempt timestamptz,
    renewal_error        text,
    source_type          text NOT NULL DEFAULT '',
    created_at           timestamptz NOT NULL DEFAULT now(),
    updated_at           timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX ssl_certificates_site_idx ON ssl_certificates (site_id, created_at DESC);

CREATE TABLE ssl_provisioning_task (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    site_id       uuid NOT NULL REFERENCES sites (id),
    node_id       uuid,
    status        text NOT NULL DEFAULT 'pending',
    progress      bigint NOT NULL DEFAULT 0,
    error_message text,
    started_at    timestamptz,
    completed_at  timestamptz,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX ssl_provisioning_task_site_idx ON ssl_provisioning_task (site_id, created_at DESC);

CREATE TABLE ssl_provisioning_step (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    task_id       uuid NOT NULL REFERENCES ssl_provisioning_task (id) ON DELETE CASCADE,
    step_key      text NOT NULL,
    step_name     text NOT NULL DEFAULT '',
    status        text NOT NULL DEFAULT 'pending',
    step_order    bigint NOT NULL DEFAULT 0,
    progress      bigint NOT NULL DEFAULT 0,
    payload       jsonb DEFAULT '{}',
    output_log    text,
    error_message text,
    started_at    timestamptz,
    completed_at  timestamptz,
    created_at    timestamptz NOT NULL DEFAULT now(),
    updated_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX ssl_provisioning_step_task_idx ON ssl_provisioning_step (task_id, step_order);

-- Metrics --------------------------------------------------------------------

-- Written by the event system from agent reports; no foreign key, so that a
-- report is kept even for a node row that was replaced.
CREATE TABLE traffic_metrics (
    id                bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    server_node_id    uuid,
    metric_time       timestamptz NOT NULL DEFAULT now(),
    total_requests    bigint NOT NULL DEFAULT 0,
    total_bandwidth   bigint NOT NULL DEFAULT 0,
    status_2xx        bigint NOT NULL DEFAULT 0,
    status_3xx        bigint NOT NULL DEFAULT 0,
    status_4xx        bigint NOT NULL DEFAULT 0,
    status_5xx        bigint NOT NULL DEFAULT 0,
    unique_visitors   bigint NOT NULL DEFAULT 0,
    avg_response_time double precision NOT NULL DEFAULT 0,
    max_response_time double precision NOT NULL DEFAULT 0,
    is_realtime       boolean NOT NULL DEFAULT false,
    metadata          jsonb DEFAULT '{}',
    created_at        timestamptz NOT NULL DEFAULT now(),
    updated_at        timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX traffic_metrics_node_time_idx ON traffic_metrics (server_node_id, metric_time DESC);
