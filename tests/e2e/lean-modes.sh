# shellcheck shell=bash
# The lean road's shrinking through every real part, sourced by run-e2e-test.sh (mode lean-modes):
# the letterweb router only, pages asked in lean and text mode instead of full. A lean page comes
# without its scripts and with its images as WebP; a text page as its article; a second page of
# the site does not bring the shared style sheet again; a refresh of an unchanged page brings no
# page; a budget too small for an image leaves it out and the browser gets the placeholder, until
# the page's "full page" link fetches everything.

roads() { :; }

# A 300 x 300 PNG: "noise", which no codec makes small, or "photo", a gradient with a little
# grain, as photographs are, which WebP makes much smaller than PNG.
png() {
    python3 - "$1" "$2" <<'EOF'
import random, struct, sys, zlib
random.seed(7)
kind, width, height = sys.argv[1], 300, 300
def pixel(x, y):
    if kind == "noise":
        return bytes(random.getrandbits(8) for _ in range(3))
    grain = random.randint(-6, 6)
    return bytes(max(0, min(255, v + grain)) for v in (x * 255 // width, y * 255 // height, 128))
rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(width)) for y in range(height))
def chunk(tag, data):
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
with open(sys.argv[2], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
EOF
}

# Words in an order no compressor guesses, so that a page of them costs its size in the mail.
prose() {
    awk -v n="$1" -v seed="$2" 'BEGIN {
        srand(seed)
        split("harbour mail robot page letter signal quiet morning engine river window paper " \
              "island lantern cargo compass sailor weather station record measure story", w, " ")
        for (i = 1; i <= n; i++) {
            printf "%s %06d%s", w[int(rand() * 22) + 1], int(rand() * 1000000), (i % 12 == 0 ? ".\n" : " ")
        }
    }'
}

write_lean_site() {
    local dir=$www/lean
    mkdir -p "$dir"
    png photo "$dir/photo.png"
    png noise "$dir/noise.png"
    printf 'body { font-family: serif; color: #223344 }\nh1 { border-bottom: 1px solid #99aabb }\n' >"$dir/shared.css"
    printf 'document.title = "scripted";\n' >"$dir/app.js"
    {
        printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Lean page</title>\n'
        printf '<link rel="stylesheet" href="shared.css"><script src="app.js"></script>\n'
        printf '<script>document.write("inline script")</script></head>\n'
        printf '<body><h1>Lean page</h1>\n<img src="photo.png" alt="photo" width="300" height="300">\n<p>'
        prose 6000 11
        printf '</p>\n</body></html>\n'
    } >"$dir/lean.html"
    printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Second page</title>\n<link rel="stylesheet" href="shared.css"></head>\n<body><h1>Second page</h1><p>Another page of the same site.</p></body></html>\n' \
        >"$dir/second.html"
    printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Heavy page</title></head>\n<body><h1>Heavy page</h1><p>A page with a picture larger than its budget.</p>\n<img src="noise.png" alt="noise" width="300" height="300">\n</body></html>\n' \
        >"$dir/heavy.html"
    {
        printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>An article</title></head>\n<body>\n'
        printf '<nav><ul><li><a href="/a">Menu one</a></li><li><a href="/b">Menu two</a></li><li><a href="/c">Menu three</a></li></ul></nav>\n'
        printf '<article><h1>The harbour at dawn</h1>\n'
        local paragraph
        for paragraph in 1 2 3 4 5 6 7 8; do
            printf '<p>The article says in paragraph %s that ' "$paragraph"
            prose 90 "$paragraph"
            printf '</p>\n'
        done
        printf '</article>\n<aside class="sidebar"><p>Sidebar advertisement text</p></aside>\n'
        printf '<footer><p>Footer boilerplate, copyright and cookies</p></footer>\n</body></html>\n'
    } >"$dir/article.html"
}

# ---- steps ----------------------------------------------------------------------------------

row_value() { sqlite3 "$cache" "SELECT $2 FROM CacheEntry WHERE URL = '$1'" 2>/dev/null || true; }

# One round of the road, in two steps: the request mails for the URLs go out (their text can be
# looked at until the robot runs), then the robot answers and the gateway stores the reply.
requests_mailed() {
    wait_for 30 all_mailed "$@" || true
    check "lean/$round/mailed" request_mails_to "$(robot_address letterweb)" "$@"
}
answered() {
    check "lean/$round/robot" robot_ran letterweb
    check "lean/$round/reply" replies_arrived
    check "lean/$round/retrieval" retrieved
    round=$((round + 1))
}

# A local action link (refresh, another mode) as a user follows it: its confirmation page, then
# the link on it.
follow_action() {
    proxy_get "$1" "$work/action.html"
    local confirmed
    confirmed=$(grep -o 'http://localserver/[a-z]*\.lwx?rid=[^"]*token=[^"]*' "$work/action.html" | head -n 1 |
        sed 's/&amp;/\&/g')
    if [ -z "$confirmed" ]; then
        why="no confirmation link on $1: $(head -c 300 "$work/action.html" | tr '\n' ' ')"
        return 1
    fi
    proxy_get "$confirmed" "$work/action-done.html"
    [ "$status" = 200 ] && return 0
    why="answer $status to $confirmed"
    return 1
}

# The request mail that carries the URL holds a line matching the pattern (grep -E, on the mail
# with its line breaks taken out, so that a pattern may end a line).
request_says() {
    local url=$1 pattern=$2 file
    file=$(mails_with "$robot_box" "$url" | head -n 1)
    [ -n "$file" ] && tr -d '\r\n\\' <"$file" | grep -qE -- "$pattern" && return 0
    [ -n "$file" ] && cp "$file" "$work/request-$round-not-saying.eml"
    why="the request for $url does not say /$pattern/ (request-$round-not-saying.eml)"
    return 1
}

no_scripts() {
    proxy_get "$1" "$work/got-lean.html"
    if [ "$status" != 200 ]; then
        why="answer $status"
        return 1
    fi
    if grep -qi '<script' "$work/got-lean.html" || grep -q 'app.js' "$logs/nginx-access.log"; then
        why="the page kept a script, or the robot fetched app.js"
        return 1
    fi
    grep -q 'Lean page' "$work/got-lean.html" && return 0
    why="not the page: $(head -c 300 "$work/got-lean.html" | tr '\n' ' ')"
    return 1
}

images_as_webp() {
    local expected=image/webp
    # A robot built without libvips sends images as fetched, and says so at its start.
    grep -qi 'libvips' "$logs/robot-letterweb.log" && expected=image/png
    proxy_get "$1" "$work/got-photo"
    [ "$status" = 200 ] && [ "$(normalised_type "$ctype")" = "$expected" ] && return 0
    why="answer $status as '$ctype', not $expected"
    return 1
}

article_only() {
    proxy_get "$1" "$work/got-article.html"
    if [ "$status" != 200 ] || ! grep -q 'The article says in paragraph 8' "$work/got-article.html"; then
        why="answer $status without the article: $(head -c 300 "$work/got-article.html" | tr '\n' ' ')"
        return 1
    fi
    grep -qE 'Menu two|Sidebar advertisement|Footer boilerplate' "$work/got-article.html" || return 0
    why="the page around the article came too"
    return 1
}

# The row kept the value that the test put in before the round: nothing was stored over it.
kept_value() {
    local url=$1 column=$2 value=$3 now
    now=$(row_value "$url" "$column")
    [ "$now" = "$value" ] && return 0
    why="$column of $url is '$now', not '$value'"
    return 1
}

renewed_without_page() {
    local url=$1 before=$2 now bytes
    now=$(row_value "$url" ServiceEnd)
    if [ "$now" = "2001-01-01 00:00:00" ] || [ "$(row_value "$url" Status)" != 1 ]; then
        why="the row was not renewed (ServiceEnd $now, Status $(row_value "$url" Status))"
        return 1
    fi
    proxy_get "$url" "$work/got-refreshed.html"
    if ! cmp -s "$before" "$work/got-refreshed.html"; then
        why="the page served changed"
        return 1
    fi
    # The reply's mail, all of it the row's: the page's words and numbers, which no compressor
    # makes small, would cost several times this.
    bytes=$(row_value "$url" MailBytes)
    [ -n "$bytes" ] && [ "$bytes" -lt 8000 ] && return 0
    why="the reply cost ${bytes:-no} mail bytes: the page came again"
    return 1
}

served_placeholder() {
    proxy_get "$1" "$work/got-placeholder"
    if [ "$status" = 200 ] && [ "$(normalised_type "$ctype")" = image/svg+xml ] &&
        grep -q 'not fetched' "$work/got-placeholder" && [ "$(row_value "$1" Mode)" = left-out ]; then
        return 0
    fi
    why="answer $status as '$ctype', mode '$(row_value "$1" Mode)'"
    return 1
}

extra_roads() {
    local base="http://127.0.0.1:$web_port/lean"
    round=1
    type=letterweb
    write_lean_site
    say "== lean and text modes on the letterweb road (at $((SECONDS - started)) s)"
    check "lean/inbox-setting" settings_taken --set Mail/Inbox "imap://127.0.0.1:$LW_IMAP_PORT"
    check "lean/router-setting" settings_taken --activate-router letterweb
    check "lean/budget-setting" settings_taken --set Gateway/PageBudgetKB 1000

    # A lean page and an article, each asked in its mode.
    check "text/mode-setting" settings_taken --set Gateway/PageMode text
    sleep 1.2
    proxy_get "$base/article.html" "$work/first-article"
    check "text/queued" answered_as_queued "$work/first-article"
    check "lean/mode-setting" settings_taken --set Gateway/PageMode lean
    # The proxy reads the mode of new requests again at most once a second.
    sleep 1.2
    proxy_get "$base/lean.html" "$work/first-lean"
    check "lean/queued" answered_as_queued "$work/first-lean"
    requests_mailed "$base/article.html" "$base/lean.html"
    check "text/mode-sent" request_says "$base/article.html" "$base/article.html [^:]*mode=text"
    check "lean/mode-sent" request_says "$base/lean.html" "$base/lean.html [^:]*budget=1000 mode=lean"
    answered
    check "text/article" article_only "$base/article.html"
    check "lean/no-scripts" no_scripts "$base/lean.html"
    check "lean/images-webp" images_as_webp "$base/photo.png"

    # A second page of the site: the style sheet the gateway holds is named, and not sent again.
    sqlite3 "$cache" "UPDATE CacheEntry SET ServiceEnd = '2001-01-01 00:00:00' WHERE URL = '$base/shared.css'"
    proxy_get "$base/second.html" "$work/first-second"
    check "lean/second-queued" answered_as_queued "$work/first-second"
    requests_mailed "$base/second.html"
    check "lean/have-line" request_says "$base/second.html" "have: [0-9a-f]{16} $base/shared.css"
    answered
    check "lean/shared-not-resent" kept_value "$base/shared.css" ServiceEnd "2001-01-01 00:00:00"
    check "lean/second-page" same_type "$base/second.html" second

    # A refresh of the lean page, which has not changed: its row renewed, no page in the reply.
    proxy_get "$base/lean.html" "$work/before-refresh.html"
    sqlite3 "$cache" "UPDATE CacheEntry SET ServiceEnd = '2001-01-01 00:00:00' WHERE URL = '$base/lean.html'"
    check "lean/refresh-asked" follow_action "http://localserver/refresh.lwx?rid=$(row_value "$base/lean.html" ID)"
    requests_mailed "$base/lean.html"
    check "lean/refresh-base" request_says "$base/lean.html" "$base/lean.html base=[0-9a-f]{16}"
    answered
    check "lean/refresh-unchanged" renewed_without_page "$base/lean.html" "$work/before-refresh.html"

    # A budget too small for the picture: the browser gets the placeholder, then the full page.
    check "lean/small-budget" settings_taken --set Gateway/PageBudgetKB 10
    proxy_get "$base/heavy.html" "$work/first-heavy"
    check "lean/heavy-queued" answered_as_queued "$work/first-heavy"
    requests_mailed "$base/heavy.html"
    check "lean/budget-sent" request_says "$base/heavy.html" "$base/heavy.html [^:]*budget=10 "
    answered
    check "lean/budget-placeholder" served_placeholder "$base/noise.png"
    check "lean/full-page-asked" follow_action \
        "http://localserver/mode.lwx?rid=$(row_value "$base/heavy.html" ID)&mode=full"
    requests_mailed "$base/heavy.html"
    check "lean/full-page-sent" request_says "$base/heavy.html" "$base/heavy.html [^:]*mode=full"
    answered
    check "lean/full-page-fetched" same_bytes "$base/noise.png" noise
}
