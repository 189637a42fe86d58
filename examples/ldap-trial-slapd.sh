# ldap-trial-slapd.sh - sourced by ldap-trial.sh (installed beside it, in
# share/ssodir/) and by the tests' throwaway servers: the slapd.conf of a
# server for dirctl sync, the MDB backend in FOLDER/db, ssodir's schema
# loaded and the indexes the sync looks entries up by.
#   ldap_trial_slapd_conf FOLDER SUFFIX SCHEMA PASSWORD [GLOBAL_LINE...]
# prints it (the manager cn=admin,SUFFIX logs in with PASSWORD; each
# GLOBAL_LINE, such as "sizelimit unlimited", goes before the database).
# A caller adds database lines (index, limits, access) after it.
ldap_trial_slapd_conf() {
    local folder=$1 suffix=$2 schema=$3 password=$4
    shift 4
    cat <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include $schema
# Tagging options: language tags, and "phonetic" (naming any replaces the
# built-in lang-, so it is named too).
attributeoptions lang- phonetic
pidfile $folder/slapd.pid
argsfile $folder/slapd.args
modulepath /usr/lib/ldap
moduleload back_mdb
CONF
    [ $# = 0 ] || printf '%s\n' "$@"
    cat <<CONF
database mdb
maxsize 4294967296
suffix "$suffix"
rootdn "cn=admin,$suffix"
rootpw $password
directory $folder/db
index objectClass eq
index ssoNoteId eq
CONF
}
