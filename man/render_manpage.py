#!/usr/bin/env python3
"""Writes the manual page: the written part from a template, the synopsis and
the options from the built binary's own help screen, so the two never differ.

    render_manpage.py BINARY TEMPLATE VERSION OUTPUT
"""
import os
import re
import subprocess
import sys

# The help screen's columns: an option's spelling (`-h, --help`, `--name <value>`)
# from column 2, its text after it on the same line or from column 26 below.
OPTION = re.compile(r"^  ((?:-\w, )?--[\w-]+(?: <[\w-]+>)?)(?: +(\S.*))?$")
CONTINUATION = re.compile(r"^ {26}(\S.*)$")


def text(line):
    """Plain text for roff: backslashes escaped, no line taken for a request."""
    line = line.replace("\\", "\\e")
    return "\\&" + line if line.startswith((".", "'")) else line


def spelling(option, opening="", closing=""):
    """`--name <value>` as bold name and italic value, `-h, --help` in bold;
    `opening` and `closing` go around it. No word of it is hyphenated."""
    words = option.split(" ")
    parts = []
    for index, word in enumerate(words):
        if word.startswith("<") and word.endswith(">"):
            styled = "\\fI" + word[1:-1] + "\\fR"
        else:
            styled = "\\fB" + word.replace("-", "\\-") + "\\fR"
        before = opening if index == 0 else ""
        after = closing if index == len(words) - 1 else ""
        # \% first in a word: the word is never hyphenated.
        parts.append("\\%" + before + styled + after)
    return " ".join(parts)


def sections(help_text):
    """The help screen's overview, usage and options: (overview, usage, [(option, description)])."""
    overview, usage, options = [], "", []
    section = None
    for line in help_text.splitlines():
        if line.startswith("OVERVIEW: "):
            section, line = "overview", line[len("OVERVIEW: "):]
        elif line.startswith("USAGE: "):
            section, usage = "usage", line[len("USAGE: "):]
            continue
        elif line == "OPTIONS:":
            section = "options"
            continue
        if section == "overview" and line:
            overview.append(line)
        elif section == "options":
            option, continued = OPTION.match(line), CONTINUATION.match(line)
            if option:
                options.append((option.group(1), [option.group(2)] if option.group(2) else []))
            elif continued and options:
                options[-1][1].append(continued.group(1))
    if not usage or not options:
        raise ValueError("the help screen has no usage or no options:\n" + help_text)
    return " ".join(overview), usage, [(option, " ".join(words)) for option, words in options]


def synopsis(usage):
    command, _, rest = usage.partition(" ")
    lines = [".B " + command]
    lines += [spelling(group, "[", "]") for group in re.findall(r"\[([^\]]+)\]", rest)]
    return "\n".join(lines)


def render(help_text, template, version):
    overview, usage, options = sections(help_text)
    listed = "\n".join(f".TP\n{spelling(option)}\n{text(description)}" for option, description in options)
    page = template.replace("@VERSION@", version).replace("@SYNOPSIS@", synopsis(usage))
    return page.replace("@OVERVIEW@", text(overview)).replace("@OPTIONS@", listed)


def main(binary, template_path, version, output):
    help_text = subprocess.run([binary, "--help"], capture_output=True, text=True, check=True,
                               env=dict(os.environ, COLUMNS="80")).stdout
    with open(template_path, encoding="utf-8") as f:
        template = f.read()
    with open(output, "w", encoding="utf-8") as f:
        f.write(render(help_text, template, version))


if __name__ == "__main__":
    main(*sys.argv[1:])
