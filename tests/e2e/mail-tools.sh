# shellcheck shell=bash
# The road through the mail tools people use, sourced by run-e2e-test.sh (mode mail-tools): both
# ends hand their mail to msmtp (Mail/Sender=sendmail:///usr/bin/msmtp) and read a Maildir that
# mbsync keeps in step with their account on the test Dovecot; on the getweb road fetchmail and
# procmail fill the gateway's Maildir instead. Every tool runs on the README's own recipe, with
# this run's servers, ports, accounts and certificate put in for the README's example values.

readme=$here/../../README.md
# The README names msmtp and procmail by their paths in Debian.
for tool in /usr/bin/msmtp mbsync fetchmail /usr/bin/procmail setpriv useradd; do
    if ! command -v "$tool" >/dev/null; then
        say "skipped: $tool is not installed"
        exit 77
    fi
done

roads() {
    echo "agora maildir://$work/gateway/Maildir"
    echo "getweb maildir://$work/gateway/Maildir"
}

# recipe NAME LOGIN ADDRESS PASSWORD: the README's block NAME for this run's servers and account.
recipe() {
    bash "$here/readme-block.sh" "$readme" "$1" | sed \
        -e "s|shipmate@example\.org|$3|g" -e "s|shipmate|$2|g" -e "s|mail\.example\.org|localhost|g" \
        -e "s|/etc/ssl/certs/ca-certificates\.crt|$LW_MAIL_CERT|g" \
        -e "s|\b587\b|$LW_SUBMISSION_PORT|g" -e "s|\b993\b|$LW_IMAPS_PORT|g" -e "s|\"secret\"|\"$4\"|g"
}

# mail_tools_home DIR LOGIN ADDRESS PASSWORD: the password file, ~/.msmtprc and ~/.mbsyncrc.
mail_tools_home() {
    local dir=$1
    mkdir -p "$dir"
    (umask 077 && printf '%s\n' "$4" >"$dir/.mail-password")
    recipe msmtprc "$2" "$3" "$4" >"$dir/.msmtprc"
    recipe mbsyncrc "$2" "$3" "$4" >"$dir/.mbsyncrc"
    chmod 600 "$dir/.msmtprc"
}

# fetchmail's mda, procmail, takes its home from the password database, not from HOME: fetchmail
# runs as a user of its own whose home is the gateway's. Users left by a killed run whose home is
# gone are removed first.
fetch_user=
make_fetch_user() {
    local name home
    while IFS=: read -r name home; do
        [ -d "$home" ] || userdel "$name" 2>/dev/null || true
    done < <(getent passwd | awk -F: '$1 ~ /^lwfetch-/ { print $1 ":" $6 }')
    fetch_user=lwfetch-$$-$RANDOM
    useradd --system --user-group --no-create-home --home-dir "$work/gateway" \
        --shell /usr/sbin/nologin "$fetch_user"
}

finish_mode() {
    if [ -n "$fetch_user" ]; then
        userdel "$fetch_user" 2>/dev/null || true
    fi
}

gateway_settings() {
    local home=$work/gateway
    printf '[Server]\nPort=%s\nCache=%s\n' "$gateway_port" "$cache" \
        >"$home/config/MURO/Letterweb Proxy/Gateway.conf"
    mail_tools_home "$home" "$LW_MAIL_USER" "$LW_MAIL_ADDRESS" "$LW_MAIL_PASSWORD"
    recipe fetchmailrc "$LW_MAIL_USER" "$LW_MAIL_ADDRESS" "$LW_MAIL_PASSWORD" >"$home/.fetchmailrc"
    recipe procmailrc "$LW_MAIL_USER" "$LW_MAIL_ADDRESS" "$LW_MAIL_PASSWORD" >"$home/.procmailrc"
    make_fetch_user
    # fetchmail keeps its lock and message ids in its home; only its owner may read its settings.
    chmod 711 "$work"
    chown "$fetch_user:" "$home" "$home/.fetchmailrc"
    chmod 600 "$home/.fetchmailrc"
    # The README's settings for the gateway, given as its reader would: `letterweb` is the
    # program under test.
    letterweb_program=$(realpath "$letterweb")
    letterweb() { "$letterweb_program" "$@"; }
    export -f letterweb
    export letterweb_program
    local steps
    steps=$(recipe gateway-settings "$LW_MAIL_USER" "$LW_MAIL_ADDRESS" "$LW_MAIL_PASSWORD")
    if ! (cd "$home" && "${gateway_env[@]}" bash -euo pipefail -c "$steps") </dev/null \
        >>"$logs/gateway-commands.log" 2>&1; then
        say "the README's gateway settings failed (gateway-commands.log)"
        exit 1
    fi
}

robot_mail_settings() {
    robot_env=(env HOME="$work/robot" XDG_CONFIG_HOME="$work/robot/.config")
    mail_tools_home "$work/robot" "$LW_MAIL_USER2" "$LW_MAIL_ADDRESS2" "$LW_MAIL_PASSWORD2"
    bash "$here/readme-block.sh" "$readme" robot-mail-settings | sed "s|/home/robot|$work/robot|"
    echo "Timeout=30"
}
robot_account_settings() { :; }

# mbsync_for HOME: keeps that end's Maildir in step with its account, in both directions.
mbsync_for() {
    local out
    out=$(env HOME="$1" mbsync letterweb 2>&1) && return 0
    why="mbsync for $1: $out"
    return 1
}

fetchmail_for_gateway() {
    local code=0
    setpriv --reuid="$fetch_user" --regid="$fetch_user" --init-groups \
        env HOME="$work/gateway" USER="$fetch_user" LOGNAME="$fetch_user" fetchmail \
        </dev/null >>"$logs/fetchmail.log" 2>&1 || code=$?
    [ $code -eq 0 ] && return 0
    why="fetchmail ended with $code (see fetchmail.log)"
    return 1
}

# in_maildir DIR URL...: each URL's mail is in the Maildir.
in_maildir() {
    local dir=$1 url
    shift
    for url in "$@"; do
        has_mail_with "$dir" "$url" && continue
        why="no mail for $url in $dir"
        return 1
    done
}

# left_only DIR [SENDER]: the Maildir holds no mail, or only mail from SENDER (left alone).
left_only() {
    local dir=$1 sender=${2:-} file
    for file in "$dir"/new/* "$dir"/cur/*; do
        [ -f "$file" ] || continue
        [ -n "$sender" ] && grep -qi "^From: $sender" "$file" && continue
        why="$(basename "$file") is still in $dir ($(grep -m 1 -i '^Subject:' "$file"))"
        return 1
    done
}

# sent_by_msmtp HOME FROM TO COUNT: msmtp's log there shows at least COUNT mails from FROM to TO
# delivered.
sent_by_msmtp() {
    local sent
    sent=$(grep -c "from=$2 recipients=$3 .*exitcode=EX_OK" "$1/.msmtp.log" 2>/dev/null || true)
    [ "${sent:-0}" -ge "$4" ] && return 0
    why="msmtp's log in $1 shows ${sent:-0} mails from $2 to $3, not $4"
    return 1
}

before_robot() {
    local type=$1
    shift
    check "$type/gateway-sent-by-msmtp" sent_by_msmtp "$work/gateway" "$LW_MAIL_ADDRESS" \
        "$(robot_address "$type")" $#
    check "$type/robot-mbsync-in" mbsync_for "$work/robot"
    check "$type/robot-maildir" in_maildir "$work/robot/Maildir" "$@"
}

after_robot() {
    local type=$1
    shift
    check "$type/robot-sent-by-msmtp" sent_by_msmtp "$work/robot" "$(robot_address "$type")" \
        "$LW_MAIL_ADDRESS" $#
    # What the robot answered it deleted, and the next run deletes it from its account.
    check "$type/requests-answered" left_only "$work/robot/Maildir" stranger@localhost
    check "$type/robot-mbsync-out" mbsync_for "$work/robot"
    check "$type/requests-off-server" left_only "$robot_box" stranger@localhost
}

before_retrieval() {
    local type=$1
    shift
    if [ "$type" = getweb ]; then
        # The Maildir mbsync kept until now is fetchmail's from here on.
        chown -R "$fetch_user:" "$work/gateway/Maildir"
        check "$type/fetchmail" fetchmail_for_gateway
    else
        check "$type/gateway-mbsync-in" mbsync_for "$work/gateway"
    fi
    check "$type/gateway-maildir" in_maildir "$work/gateway/Maildir" "$@"
}

after_retrieval() {
    local type=$1
    shift
    # Each reply is deleted once its page is stored, and so it leaves the account.
    check "$type/replies-stored" left_only "$work/gateway/Maildir"
    [ "$type" = getweb ] || check "$type/gateway-mbsync-out" mbsync_for "$work/gateway"
    check "$type/replies-off-server" left_only "$gateway_box"
}
