#!/usr/bin/env bash
# Real mail servers on loopback for the mail layer's tests: Dovecot (IMAP, IMAPS, POP3, POP3S)
# and Exim (plain SMTP for injecting fixtures, submission with STARTTLS + AUTH, SMTPS), run as
# plain processes with their configuration, spool, logs and Maildirs in one folder.
#
# Two accounts: "tester" (LW_MAIL_*) receives mail for every local address but the second
# account's; "fetcher" (LW_MAIL_*2) receives fetcher@localhost and fetcher+ANYTHING@localhost,
# so that one mailbox can stand for several robot addresses.
#
#   mail-servers.sh start [DIR]   start both; prints the settings as eval-able shell variables
#   mail-servers.sh stop  [DIR] [--keep]
#                                 stop both and forget DIR's Exim configuration; --keep leaves
#                                 the folder for a later start (same mail, new ports)
#   mail-servers.sh up FILE       start both in a fresh folder for a whole test run (a CTest
#                                 fixture) and write the settings to FILE; the test programs read
#                                 it (LW_MAIL_SERVERS_FILE). Without root it writes no FILE, and
#                                 the programs skip their server tests as they do alone.
#   mail-servers.sh down FILE     stop what `up FILE` started and remove FILE
#
# With LW_MAIL_WATCH_PID set, start also leaves a watcher that stops the servers once that
# process is gone, so a test program that crashes leaves no daemons behind.
#
# DIR defaults to $LW_MAIL_DIR; start creates a fresh temporary folder when neither is given,
# and stop then removes it again. Ports are picked free at start, so several instances can run
# side by side. Needs root (Exim's -C configuration must be trusted) and the packages of
# scripts/install-deps.sh --test.
set -euo pipefail

Self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
MailUser=lwmailtest            # system account that owns the test Maildir
MailLogin=tester               # the IMAP/POP3/SMTP account, and every other local address
SecondLogin=fetcher            # the second account (a robot's): fetcher@localhost, fetcher+suffix@localhost
TrustedConfigs=/etc/exim4/trusted_configs

die() { echo "mail-servers.sh: $*" >&2; exit 1; }

usage() { die "usage: mail-servers.sh start [DIR] | stop [DIR] [--keep] | up FILE | down FILE"; }

# A port nobody listens on; the daemons' own bind is the final check (see start).
pick_port() {
    local p
    while :; do
        p=$((20000 + RANDOM % 40000))
        case " ${picked:-} " in *" $p "*) continue ;; esac
        if [ -z "$(ss -Htan "( sport = :$p )" 2>/dev/null)" ]; then
            picked="${picked:-} $p"
            echo "$p"
            return
        fi
    done
}

ensure_mail_user() {
    local i
    for i in 1 2 3 4 5; do
        getent passwd "$MailUser" >/dev/null && return 0
        # Parallel starts race on useradd's lock: whoever loses just looks again.
        useradd --system --user-group --no-create-home --home-dir /nonexistent \
            --shell /usr/sbin/nologin "$MailUser" 2>/dev/null || sleep 0.2
    done
    getent passwd "$MailUser" >/dev/null || die "cannot create user $MailUser"
}

# Exim keeps root for deliveries only with a -C file listed here; edits are serialised because
# other test programs add and remove their own lines at the same time.
trust_config() {
    local conf=$1 action=$2
    mkdir -p "$(dirname "$TrustedConfigs")"
    touch "$TrustedConfigs"
    (
        flock 9
        local keep
        keep=$(grep -vxF "$conf" "$TrustedConfigs" | while read -r line; do
            [ -e "$line" ] && echo "$line"
        done || true)
        {
            [ -n "$keep" ] && echo "$keep"
            [ "$action" = add ] && echo "$conf"
        } >"$TrustedConfigs.new" || true
        chmod 644 "$TrustedConfigs.new"
        mv -f "$TrustedConfigs.new" "$TrustedConfigs"
    ) 9>"$TrustedConfigs.lock"
}

write_certificate() {
    local dir=$1
    [ -s "$dir/tls/cert.pem" ] && return 0
    mkdir -p "$dir/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=localhost \
        -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
        -keyout "$dir/tls/key.pem" -out "$dir/tls/cert.pem" >/dev/null 2>&1 \
        || die "openssl failed"
    # Exim reads the key after giving up root.
    chgrp Debian-exim "$dir/tls/key.pem"
    chmod 640 "$dir/tls/key.pem"
    chmod 644 "$dir/tls/cert.pem"
}

write_dovecot_config() {
    local dir=$1 uid=$2 gid=$3
    mkdir -p "$dir/dovecot/base" "$dir/dovecot/state"
    {
        echo "$MailLogin:{PLAIN}$MailPassword:$uid:$gid::$dir/home/$MailLogin"
        echo "$SecondLogin:{PLAIN}$SecondPassword:$uid:$gid::$dir/home/$SecondLogin"
    } >"$dir/dovecot/users"
    chgrp dovecot "$dir/dovecot/users"
    chmod 640 "$dir/dovecot/users"
    cat >"$dir/dovecot/dovecot.conf" <<EOF
protocols = imap pop3
listen = 127.0.0.1
base_dir = $dir/dovecot/base
state_dir = $dir/dovecot/state
instance_name = letterweb-$(basename "$dir")
log_path = $dir/dovecot/dovecot.log
info_log_path = $dir/dovecot/dovecot.log
first_valid_uid = $uid
last_valid_uid = $uid
first_valid_gid = $gid
mail_location = maildir:~/Maildir
disable_plaintext_auth = no
auth_mechanisms = plain login
pop3_uidl_format = %08Xu%08Xv
ssl = yes
ssl_cert = <$dir/tls/cert.pem
ssl_key = <$dir/tls/key.pem
ssl_dh = </usr/share/dovecot/dh.pem
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/dovecot/users
}
userdb {
  driver = passwd-file
  args = $dir/dovecot/users
}
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $ImapPort
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $ImapsPort
    ssl = yes
  }
}
service pop3-login {
  inet_listener pop3 {
    address = 127.0.0.1
    port = $Pop3Port
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $Pop3sPort
    ssl = yes
  }
}
EOF
}

write_exim_config() {
    local dir=$1 uid=$2 gid=$3
    mkdir -p "$dir/exim/spool" "$dir/exim/log"
    chown -R Debian-exim:Debian-exim "$dir/exim/spool" "$dir/exim/log"
    # Root-owned and not writable by others, or Exim refuses to keep privilege with -C.
    (umask 022 && cat >"$dir/exim/exim.conf" <<EOF
exim_path = /usr/sbin/exim4
primary_hostname = localhost
qualify_domain = localhost
domainlist local_domains = localhost
local_interfaces = <; 127.0.0.1
daemon_smtp_ports = $SmtpPort : $SubmissionPort : $SmtpsPort
tls_on_connect_ports = $SmtpsPort
daemon_startup_retries = 0
spool_directory = $dir/exim/spool
log_file_path = $dir/exim/log/%slog
pid_file_path = $dir/exim/exim.pid
host_lookup =
rfc1413_hosts =
keep_environment =
never_users = root
tls_advertise_hosts = *
tls_certificate = $dir/tls/cert.pem
tls_privatekey = $dir/tls/key.pem
acl_smtp_rcpt = acl_check_rcpt

begin acl
acl_check_rcpt:
  deny    message = authentication required
          condition = \${if !eq{\$received_port}{$SmtpPort}}
          !authenticated = *
  require message = relay not permitted
          domains = +local_domains
  accept

begin routers
second_account:
  driver = accept
  domains = +local_domains
  local_parts = $SecondLogin
  local_part_suffix = +*
  local_part_suffix_optional
  transport = second_maildir_delivery

everyone:
  driver = accept
  domains = +local_domains
  transport = maildir_delivery

begin transports
maildir_delivery:
  driver = appendfile
  directory = $dir/home/$MailLogin/Maildir
  maildir_format
  create_directory
  delivery_date_add
  envelope_to_add
  return_path_add
  user = $uid
  group = $gid
  mode = 0600

second_maildir_delivery:
  driver = appendfile
  directory = $dir/home/$SecondLogin/Maildir
  maildir_format
  create_directory
  delivery_date_add
  envelope_to_add
  return_path_add
  user = $uid
  group = $gid
  mode = 0600

begin retry
*  *  F,1m,1m

begin authenticators
plain:
  driver = plaintext
  public_name = PLAIN
  # An empty prompt for clients that send AUTH PLAIN without the initial response (vmime).
  server_prompts = :
  server_condition = \${if or{{and{{eq{\$auth2}{$MailLogin}}{eq{\$auth3}{$MailPassword}}}}\
                               {and{{eq{\$auth2}{$SecondLogin}}{eq{\$auth3}{$SecondPassword}}}}}}
  server_set_id = \$auth2
  server_advertise_condition = \${if def:tls_in_cipher}
login:
  driver = plaintext
  public_name = LOGIN
  server_prompts = <| Username: | Password:
  server_condition = \${if or{{and{{eq{\$auth1}{$MailLogin}}{eq{\$auth2}{$MailPassword}}}}\
                               {and{{eq{\$auth1}{$SecondLogin}}{eq{\$auth2}{$SecondPassword}}}}}}
  server_set_id = \$auth1
  server_advertise_condition = \${if def:tls_in_cipher}
EOF
    )
    printf '#!/bin/sh\nexec /usr/sbin/exim4 -C %s "$@"\n' "$dir/exim/exim.conf" >"$dir/exim/sendmail"
    chmod 755 "$dir/exim/sendmail"
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A server is up when it greets, not merely when its port takes a connection: Dovecot's login
# processes start behind the master's listener and may not answer yet.
greets() {
    local port=$1 expected=$2 line
    (
        exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
        read -r -t 5 line <&3 || exit 1
        [[ $line == "$expected"* ]]
    ) 2>/dev/null
}

alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# Starts both daemons on the ports chosen; returns non-zero when one of them did not come up
# (typically a port taken between picking and binding).
start_daemons() {
    local dir=$1 i p
    # Both daemons detach but keep their standard streams: never leave them on a caller's pipe.
    /usr/sbin/dovecot -c "$dir/dovecot/dovecot.conf" </dev/null >>"$dir/dovecot/startup.log" 2>&1 || return 1
    /usr/sbin/exim4 -C "$dir/exim/exim.conf" -bd </dev/null >>"$dir/exim/startup.log" 2>&1 || return 1
    for i in $(seq 100); do
        local up=1
        for p in $ImapPort $ImapsPort $Pop3Port $Pop3sPort $SmtpPort $SubmissionPort $SmtpsPort; do
            listening "$p" || { up=0; break; }
        done
        if [ $up = 1 ] && alive "$dir/dovecot/base/master.pid" && alive "$dir/exim/exim.pid" \
            && greets "$ImapPort" "* OK" && greets "$Pop3Port" "+OK" && greets "$SmtpPort" "220"; then
            # A daemon that lost a bind race exits; make sure ours are still there.
            sleep 0.1
            alive "$dir/dovecot/base/master.pid" && alive "$dir/exim/exim.pid" && return 0
            return 1
        fi
        sleep 0.1
    done
    return 1
}

# Both daemons detach into a session of their own, led by the pid in their pid file.
session_members() { ps -eo pid=,sid= | awk -v s="$1" '$2 == s { print $1 }'; }

stop_daemons() {
    local dir=$1 pidfile pid sessions=() i p
    for pidfile in "$dir/dovecot/base/master.pid" "$dir/exim/exim.pid"; do
        if alive "$pidfile"; then
            pid=$(cat "$pidfile")
            [ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] && sessions+=("$pid")
            kill -TERM "$pid" 2>/dev/null || true
        fi
    done
    for i in $(seq 30); do
        local left=0
        for p in "${sessions[@]}"; do kill -0 "$p" 2>/dev/null && left=1; done
        [ $left = 0 ] && break
        sleep 0.1
    done
    # Dovecot's mail processes outlive their master and go on serving open connections for a
    # while; a stopped server must be gone, so end the rest of each session too.
    for p in "${sessions[@]}"; do
        for i in $(session_members "$p"); do kill -KILL "$i" 2>/dev/null || true; done
    done
    rm -f "$dir/dovecot/base/master.pid" "$dir/exim/exim.pid"
}

start() {
    [ "$(id -u)" -eq 0 ] || die "must run as root (Exim's -C configuration must be trusted)"
    local dir=${1:-${LW_MAIL_DIR:-}} created=0
    if [ -z "$dir" ]; then
        dir=$(mktemp -d "${TMPDIR:-/tmp}/letterweb-mail-XXXXXX")
        created=1
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ $created = 1 ] && touch "$dir/.created-by-mail-servers"
    # The daemons' own users must reach their files below this folder.
    chmod 755 "$dir"

    ensure_mail_user
    local uid gid
    uid=$(id -u "$MailUser")
    gid=$(id -g "$MailUser")
    MailPassword=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    SecondPassword=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

    write_certificate "$dir"
    local login
    for login in "$MailLogin" "$SecondLogin"; do
        mkdir -p "$dir/home/$login/Maildir/cur" "$dir/home/$login/Maildir/new" "$dir/home/$login/Maildir/tmp"
    done
    chown -R "$uid:$gid" "$dir/home"
    chmod 700 "$dir/home/$MailLogin" "$dir/home/$SecondLogin"

    local attempt
    for attempt in 1 2 3 4 5; do
        picked=
        ImapPort=$(pick_port); ImapsPort=$(pick_port); Pop3Port=$(pick_port)
        Pop3sPort=$(pick_port); SmtpPort=$(pick_port); SubmissionPort=$(pick_port)
        SmtpsPort=$(pick_port)
        write_dovecot_config "$dir" "$uid" "$gid"
        write_exim_config "$dir" "$uid" "$gid"
        trust_config "$dir/exim/exim.conf" add
        start_daemons "$dir" && break
        stop_daemons "$dir"
        [ $attempt = 5 ] && die "servers did not start; see $dir/dovecot/dovecot.log and $dir/exim/log"
    done

    if [ -n "${LW_MAIL_WATCH_PID:-}" ]; then
        setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" stop "$3"' \
            watcher "$LW_MAIL_WATCH_PID" "$Self" "$dir" </dev/null >/dev/null 2>&1 &
    fi

    cat <<EOF
LW_MAIL_DIR='$dir'
LW_MAIL_USER='$MailLogin'
LW_MAIL_PASSWORD='$MailPassword'
LW_MAIL_ADDRESS='$MailLogin@localhost'
LW_MAIL_MAILDIR='$dir/home/$MailLogin/Maildir'
LW_MAIL_USER2='$SecondLogin'
LW_MAIL_PASSWORD2='$SecondPassword'
LW_MAIL_ADDRESS2='$SecondLogin@localhost'
LW_MAIL_MAILDIR2='$dir/home/$SecondLogin/Maildir'
LW_MAIL_CERT='$dir/tls/cert.pem'
LW_MAIL_SENDMAIL='$dir/exim/sendmail'
LW_IMAP_PORT=$ImapPort
LW_IMAPS_PORT=$ImapsPort
LW_POP3_PORT=$Pop3Port
LW_POP3S_PORT=$Pop3sPort
LW_SMTP_PORT=$SmtpPort
LW_SUBMISSION_PORT=$SubmissionPort
LW_SMTPS_PORT=$SmtpsPort
EOF
}

stop() {
    local dir=${1:-${LW_MAIL_DIR:-}} keep=${2:-}
    [ -n "$dir" ] || usage
    [ -d "$dir" ] || return 0
    dir=$(cd "$dir" && pwd)
    stop_daemons "$dir"
    [ -f "$dir/exim/exim.conf" ] && trust_config "$dir/exim/exim.conf" remove
    if [ "$keep" != --keep ] && [ -f "$dir/.created-by-mail-servers" ]; then
        rm -rf "$dir"
    fi
}

down() {
    local file=${1:-} dir
    [ -n "$file" ] || usage
    [ -f "$file" ] || return 0
    dir=$(sed -n "s/^LW_MAIL_DIR='\(.*\)'$/\1/p" "$file")
    rm -f "$file"
    [ -n "$dir" ] && stop "$dir"
}

up() {
    local file=${1:-}
    [ -n "$file" ] || usage
    # What an interrupted earlier run left.
    down "$file"
    if [ "$(id -u)" -ne 0 ]; then
        echo "mail-servers.sh: not root: no shared servers, the tests skip what needs them" >&2
        return 0
    fi
    mkdir -p "$(dirname "$file")"
    # The caller (ctest) runs the cleanup; should it be killed first, the watcher stops them.
    if ! LW_MAIL_DIR= LW_MAIL_WATCH_PID=${LW_MAIL_WATCH_PID:-$PPID} start >"$file.new"; then
        rm -f "$file.new"
        return 1
    fi
    mv -f "$file.new" "$file"
}

case "${1:-}" in
start) shift; start "$@" ;;
stop) shift; stop "$@" ;;
up) shift; up "$@" ;;
down) shift; down "$@" ;;
*) usage ;;
esac
