# ds389.sh - sourced by the tests that need a throwaway 389 Directory
# Server (Debian's 389-ds-base): an instance made by dscreate from a
# template, every folder of it in the test's own folder (a private
# prefix: no file under /etc, /var or /run), run as the user the test runs
# as, on a port of 127.0.0.1, with ssodir's schema (99ssodir.ldif) and
# indexes loaded as docs/ldap-sync.md says.  No systemd: ns-slapd is
# started and stopped directly.
#   ds389_available               whether dscreate and ns-slapd are there;
#                                 says which is missing when not
#   ds389_require                 skips the test (exit 77) when they are
#                                 not, or fails it under CI
#   ds389_setup WORK SUFFIX SCHEMA
#                                 makes the instance in WORK/ds389 (SCHEMA
#                                 "" for none) with the backend userroot
#                                 for SUFFIX (empty: no suffix entry), the
#                                 indexes the sync needs, and starts it
#                                 (sets ds389_url and ds389_pid; the
#                                 manager cn=admin,SUFFIX logs in with the
#                                 password in $ds389_password)
#   ds389_base_entries SUFFIX     prints the entries the tests' data goes
#                                 under, as slapd_base_entries does, and on
#                                 SUFFIX the access slapd gives by default:
#                                 everyone reads, bar passwords
#   ds389_tls                     gives it a certificate for 127.0.0.1
#                                 signed by a CA of its own (the CA's
#                                 certificate, the one a client is to
#                                 trust: WORK/tls/cert.pem), LDAPS and
#                                 StartTLS, and starts it again; sets
#                                 ds389_ldaps_url
#   ds389_stop                    stops it (and waits for it)
#   ds389_start                   starts it again, on the same port
#   ds389_load LDIF               replaces the backend's entries with those
#                                 of LDIF, offline (as slapadd does: stop
#                                 it first), checked against the schema
#   ds389_schema_off              takes ssodir's schema out of the stopped
#                                 instance: its next start has none
#   ds389_superiors               filters out of "DN^Aline" lines (one an
#                                 attribute value, as the tests compare
#                                 entries) the superior classes 389-DS
#                                 gives an entry itself: top, person,
#                                 organizationalPerson
ds389_password=Secret-pw
ds389_pid=
ds389_url=
ds389_ldaps_url=
ds389_dir=
ds389_config=

ds389_available() {
    local tool
    for tool in dscreate dsconf ns-slapd; do
        command -v "$tool" >/dev/null 2>&1 || { echo "no $tool (Debian's 389-ds-base)"; return 1; }
    done
}

# ds389_require: returns when 389-DS can run here; else the test is
# skipped (exit 77), or fails under CI, which installs 389-ds-base.
ds389_require() {
    local missing
    missing=$(ds389_available) && return 0
    if [ "${CI:-}" = true ]; then
        echo "FAILED: $missing: CI installs 389-ds-base (scripts/setup.sh)" >&2
        exit 1
    fi
    echo "$missing: skipped"
    exit 77
}

ds389_setup() {
    local work=$1 suffix=$2 schema=$3 dir try port name
    dir=$work/ds389
    ds389_dir=$dir
    mkdir -p "$dir/share/dirsrv" "$dir/etc"
    # The paths dscreate and ns-slapd use come from defaults.inf under
    # $PREFIX: the same as the system's, with /etc, /run, /var, /tmp and
    # /dev/shm moved into $dir, the owner the user running the test, and
    # no systemd.
    sed -e "s#= /\(etc\|run\|var\|tmp\|dev/shm\)\([/ ]\|\$\)#= $dir/\1\2#" \
        -e "s#^data_dir = .*#data_dir = $dir/share#" \
        -e "s#^user = .*#user = $(id -un)#; s#^group = .*#group = $(id -gn)#" \
        -e "s#^with_systemd = .*#with_systemd = 0#" \
        /usr/share/dirsrv/inf/defaults.inf >"$dir/defaults.inf"
    mkdir -p "$dir/share/dirsrv/inf"
    mv "$dir/defaults.inf" "$dir/share/dirsrv/inf/defaults.inf"
    # The configuration's template, listening on 127.0.0.1 alone from the
    # first start on.
    cp -r /usr/share/dirsrv/data "$dir/share/dirsrv/data"
    sed -i 's/^nsslapd-port: %ds_port%$/&\nnsslapd-listenhost: 127.0.0.1/' \
        "$dir/share/dirsrv/data/template-dse.ldif"
    ln -s /usr/share/dirsrv/schema "$dir/share/dirsrv/schema"
    # (dscreate copies etc/dirsrv/schema into the instance)
    cp -r /etc/dirsrv "$dir/etc/dirsrv"
    for try in 1 2 3 4 5 6 7 8; do
        port=$((20000 + (RANDOM % 20000)))
        name=ssodir$port
        cat >"$dir/instance.inf" <<INF
[general]
full_machine_name = localhost
start = True
systemd = False
selinux = False
strict_host_checking = False
[slapd]
instance_name = $name
port = $port
secure_port = $((port + 1))
self_sign_cert = False
root_dn = cn=admin,$suffix
root_password = $ds389_password
[backend-userroot]
suffix = $suffix
INF
        if PREFIX=$dir dscreate from-file "$dir/instance.inf" >"$dir/dscreate.log" 2>&1; then
            ds389_config=$dir/etc/dirsrv/slapd-$name
            ds389_url="ldap://127.0.0.1:$port/"
            ds389_pid=$(cat "$dir/run/dirsrv/slapd-$name.pid")
            # ssodir's schema as docs/ldap-sync.md loads it: into the
            # instance's schema folder, then a reload.
            if [ -n "$schema" ]; then
                { cp "$schema" "$ds389_config/schema/" && ds389_dsconf schema reload --wait; } ||
                    { cat "$dir/dscreate.log" >&2; return 1; }
            fi
            # The indexes of docs/ldap-sync.md: ssoNoteId for equality
            # (every run looks entries up by it) and presence (a full run
            # lists every numbered entry), ssoName for equality (the
            # clients search by it); uid is indexed already.  An index is
            # used only once built, even on an empty backend: reindex
            # (one task: two at once in the same second clash by name).
            ds389_index ssoNoteId eq pres && ds389_index ssoName eq &&
                ds389_dsconf backend index reindex --wait userroot &&
                ! grep -q '^Fail\|^Error' "$dir/dscreate.log" && return 0
            cat "$dir/dscreate.log" >&2
            return 1
        fi
        # An instance that dscreate started before it failed is stopped
        # (by the caller's ds389_stop).
        [ ! -s "$dir/run/dirsrv/slapd-$name.pid" ] || { ds389_pid=$(cat "$dir/run/dirsrv/slapd-$name.pid"); break; }
        # A port taken: another try; anything else is the answer.
        grep -qi 'port.*in use\|already in use' "$dir/dscreate.log" || break
    done
    cat "$dir/dscreate.log" >&2
    return 1
}

# dsconf ARGUMENT...: dsconf against the instance, as its manager.
ds389_dsconf() {
    dsconf -D "$(sed -n 's/^root_dn = //p' "$ds389_dir/instance.inf")" -w "$ds389_password" "$ds389_url" \
        "$@" >>"$ds389_dir/dscreate.log" 2>&1
}

# ATTR TYPE...: adds the index of ATTR (TYPE: eq, pres, sub), not yet built.
ds389_index() {
    local attr=$1 types=() type
    shift
    for type in "$@"; do types+=(--index-type "$type"); done
    ds389_dsconf backend index add --attr "$attr" "${types[@]}" userroot
}

ds389_tls() {
    local tls=$ds389_dir/../tls name=${ds389_config##*slapd-} port
    mkdir -p "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=ssodir test CA" \
        -keyout "$tls/ca-key.pem" -out "$tls/cert.pem" 2>/dev/null || return 1
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/key.pem" \
        -out "$tls/server.csr" 2>/dev/null || return 1
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/cert.pem" -CAkey "$tls/ca-key.pem" \
        -CAcreateserial -days 2 -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') \
        -out "$tls/server.pem" 2>/dev/null || return 1
    { PREFIX=$ds389_dir dsctl "$name" tls import-ca "$tls/cert.pem" ssodir-test-ca &&
        PREFIX=$ds389_dir dsctl "$name" tls import-server-key-cert "$tls/server.pem" "$tls/key.pem" &&
        ds389_dsconf config replace nsslapd-security=on; } >>"$ds389_dir/dscreate.log" 2>&1 ||
        { cat "$ds389_dir/dscreate.log" >&2; return 1; }
    ds389_stop
    ds389_start || return 1
    port=${ds389_url##*:}
    port=${port%/}
    ds389_ldaps_url="ldaps://127.0.0.1:$((port + 1))/"
}

ds389_base_entries() {
    local suffix=$1
    slapd_base_entries "$suffix" | sed '1,/^$/{/^$/i\
aci: (targetattr != "userPassword")(version 3.0; acl "everyone reads"; allow (read, search, compare) userdn = "ldap:///anyone";)
}'
}

ds389_start() {
    local wait
    ds389_pid=
    ns-slapd -D "$ds389_config" -i "$ds389_dir/run/dirsrv/slapd-${ds389_config##*slapd-}.pid" \
        >>"$ds389_dir/start.log" 2>&1 || { cat "$ds389_dir/start.log" >&2; return 1; }
    for wait in $(seq 100); do
        if ldapsearch -x -H "$ds389_url" -b "" -s base -LLL dn >/dev/null 2>&1; then
            ds389_pid=$(cat "$ds389_dir/run/dirsrv/slapd-${ds389_config##*slapd-}.pid")
            return 0
        fi
        sleep 0.1
    done
    tail -20 "$ds389_dir/var/log/dirsrv/slapd-${ds389_config##*slapd-}/errors" >&2
    return 1
}

ds389_stop() {
    local wait
    [ -n "$ds389_pid" ] || return 0
    kill "$ds389_pid" 2>/dev/null || true
    # Not a child of the test (ns-slapd detaches): wait for it to go.
    for wait in $(seq 300); do
        kill -0 "$ds389_pid" 2>/dev/null || break
        sleep 0.1
    done
    ds389_pid=
}

ds389_load() {
    local ldif=$1
    ns-slapd ldif2db -D "$ds389_config" -n userroot -i "$ldif" \
        >"$ds389_dir/ldif2db.log" 2>&1 || { cat "$ds389_dir/ldif2db.log" >&2; return 1; }
    # ldif2db says "0 entries" but exits 0 for an LDIF it refused whole.
    ! grep -q ' - ERR - ' "$ds389_dir/ldif2db.log" || { cat "$ds389_dir/ldif2db.log" >&2; return 1; }
}

ds389_schema_off() {
    rm -f "$ds389_config/schema/99ssodir.ldif"
}

ds389_superiors() {
    grep -av $'\001objectClass: \\(top\\|person\\|organizationalPerson\\)$'
}
