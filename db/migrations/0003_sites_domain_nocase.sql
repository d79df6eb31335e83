-- Host names compare without regard to case: "Example.com" and "example.com"
-- are the same site for nginx, for certificates and for the paths made from
-- the domain. A live domain is therefore unique by its lower-case form; the
-- create checks first, this index closes the race between two creates.
DROP INDEX IF EXISTS sites_domain_live_key;
CREATE UNIQUE INDEX sites_domain_live_key ON sites (lower(domain)) WHERE deleted_at IS NULL;
