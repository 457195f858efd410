# Makes a man page from a template and the program's own --help text, so that the page lists
# exactly what the program offers: the template's line "@SYNOPSIS@" becomes the forms of the
# command (the help's entries that start with the program's name), "@HELP@" the whole help as
# roff, "@VERSION@" and "@DATE@" the values given.
#
#   awk -v help=HELP.txt -v program=letterweb -v version=0.1 -v date=2024-01-31 -f help2roff.awk T.in
#
# The help's layout: an entry is a line indented by two spaces (or one starting with the
# program's name), its term and its description parted by two or more spaces; a line indented
# deeper continues the description; an unindented line is a heading (ending in ":") or prose.
# Two entries may share a line when the second starts after four spaces with a settings key.

function escape(text,    done, token)
{
    gsub(/\\/, "\\e", text)
    # Every dash of an option ("--create-cache") is a minus sign to roff, as a reader copies it.
    done = ""
    while (match(text, /(^|[ ([|,])-[-A-Za-z0-9]*/)) {
        token = substr(text, RSTART, RLENGTH)
        gsub(/-/, "\\-", token)
        done = done substr(text, 1, RSTART - 1) token
        text = substr(text, RSTART + RLENGTH)
    }
    return done text
}

# Roff takes a line starting with "." or "'" as a request.
function line_out(text)
{
    if (text ~ /^[.']/)
        text = "\\&" text
    out(text)
}

function out(text)
{
    if (emit)
        print text
}

function flush_entry()
{
    if (term == "")
        return
    out(".TP")
    line_out("\\fB" escape(term) "\\fR")
    if (description != "")
        line_out(escape(description))
    term = ""
    description = ""
}

function flush_prose()
{
    if (prose == "")
        return
    out(".PP")
    line_out(escape(prose))
    prose = ""
}

function starts_form(text)
{
    return index(text, program " ") == 1 || text == program
}

# Splits an entry line into term and description; a second entry on the same line is kept for
# the next call.
function take_entry(text,    parts)
{
    flush_entry()
    if (match(text, /  +/)) {
        term = substr(text, 1, RSTART - 1)
        description = substr(text, RSTART + RLENGTH)
    } else {
        term = text
        description = ""
    }
    if (match(description, /    +[A-Za-z]+\/[A-Za-z]+  +/)) {
        pending = substr(description, RSTART)
        sub(/^ +/, "", pending)
        description = substr(description, 1, RSTART - 1)
    }
    if (starts_form(term))
        forms[++formCount] = term
}

function convert(    raw, indent, text)
{
    while ((getline raw < help) > 0) {
        match(raw, /^ */)
        indent = RLENGTH
        text = substr(raw, indent + 1)
        sub(/ +$/, "", text)
        if (text == "") {
            flush_entry()
            flush_prose()
            continue
        }
        if (indent == 0 && match(text, /^Usage: */)) {
            flush_entry()
            flush_prose()
            text = substr(text, RLENGTH + 1)
            if (text == "")
                continue
        }
        if (starts_form(text) || (indent > 0 && indent <= 2)) {
            flush_prose()
            take_entry(text)
            while (pending != "") {
                text = pending
                pending = ""
                take_entry(text)
            }
        } else if (indent > 2 && term != "") {
            gsub(/  +/, " ", text)
            description = description == "" ? text : description " " text
        } else if (text ~ /:$/) {
            flush_entry()
            flush_prose()
            out(".PP")
            line_out("\\fB" escape(text) "\\fR")
        } else {
            flush_entry()
            prose = prose == "" ? text : prose " " text
        }
    }
    close(help)
    flush_entry()
    flush_prose()
}

BEGIN {
    if (help == "" || program == "") {
        print "help2roff.awk: help and program must be given" > "/dev/stderr"
        exit 2
    }
    # A silent pass first: the synopsis, which comes first in the page, needs every form.
    emit = 0
    convert()
    emit = 1
}

{
    gsub(/@VERSION@/, version)
    gsub(/@DATE@/, date)
}

/^@SYNOPSIS@$/ {
    for (f = 1; f <= formCount; ++f) {
        if (f > 1)
            out(".br")
        line_out("\\fB" escape(forms[f]) "\\fR")
    }
    next
}

/^@HELP@$/ {
    formCount = 0
    convert()
    next
}

{
    print
}
