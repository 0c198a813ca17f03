#!/usr/bin/env python3
"""kestrova's bash and zsh completion, as the shells call it: commands,
options and, for the first argument of a command that takes a CASE, the
short ids of the cases in the folder the command line names. The shells'
completion frameworks are stood in for by the few functions the scripts
call, so that what is checked is what the scripts offer."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

BASH_FRAMEWORK = r'''
_init_completion() {
  words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD
  cur=${words[cword]}; prev=${words[cword - 1]}
}
_filedir() { COMPREPLY=("<files $*>"); }
'''

ZSH_FRAMEWORK = r'''
_describe() {
  local name=${@[-1]} entry
  for entry in ${(P)name}; do
    [[ ${entry%%:*} == ${words[CURRENT]}* ]] && print -r -- $entry
  done
  return 0
}
compadd() {
  shift
  local word
  for word; do [[ $word == ${words[CURRENT]}* ]] && print -r -- $word; done
  return 0
}
_directories() { print -r -- "<folders>"; }
_files() { print -r -- "<files>"; }
_message() { print -r -- "<message $*>"; }
'''


def create_cases(server, folder, titles):
    lines = [{"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "completion-test", "version": "1"}}}]
    for number, title in enumerate(titles, start=2):
        lines.append({"jsonrpc": "2.0", "id": number, "method": "tools/call",
                      "params": {"name": "create_case", "arguments": {"title": title}}})
    answer = subprocess.run([server, "--cases-directory", folder], capture_output=True,
                            text=True, check=True,
                            input="".join(json.dumps(line) + "\n" for line in lines))
    ids = []
    for line in answer.stdout.splitlines()[1:]:
        text = json.loads(line)["result"]["content"][0]["text"]
        ids.append(json.loads(text)["case"]["case_id"][:8])
    return ids


def bash_offers(script, words):
    """What bash completion offers for the last word of `words`."""
    program = BASH_FRAMEWORK + f'source "{script}"\n' + \
        'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()\n' + \
        '_kestrova; printf "%s\\n" "${COMPREPLY[@]}"\n'
    done = subprocess.run(["bash", "-c", program, "bash"] + words, capture_output=True,
                          text=True, check=True)
    return sorted(line for line in done.stdout.splitlines() if line)


def zsh_offers(script, words):
    program = ZSH_FRAMEWORK + 'words=("$@"); CURRENT=$#\n' + f'source "{script}"\n'
    done = subprocess.run(["zsh", "-f", "-c", program, "zsh"] + words, capture_output=True,
                          text=True, check=True)
    return sorted(line for line in done.stdout.splitlines() if line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--completions", required=True)
    options = parser.parse_args()
    bash_script = os.path.join(options.completions, "kestrova")
    zsh_script = os.path.join(options.completions, "_kestrova")

    with tempfile.TemporaryDirectory(prefix="kestrova-completion-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.makedirs(folder)
        first, second = create_cases(options.server, folder,
                                     ["Checkout button", "Header: colours"])
        kestrova = options.kestrova
        on = [kestrova, "--cases-directory", folder]
        ids = sorted([first, second])
        shells = [("bash", bash_offers, bash_script)]
        if shutil.which("zsh"):
            shells.append(("zsh", zsh_offers, zsh_script))
        else:
            print("zsh is not installed (scripts/deps test installs it): bash only")
        for shell, offers, script in shells:
            cases = [
                (on + ["show", ""], ids),
                (on + ["approve", first[:3]], [first]),
                (on + ["--json", "open", ""], ids),
                ([kestrova, "show", "--cases-directory", folder, ""], ids),
                # Only the first argument is a case.
                (on + ["caption", first, ""], []),
                (on + ["replace", first, "abc", ""], ["<files>"]),
                (on + ["cases", ""], []),
                (on + ["he"], ["help"]),
                # One command per prefix: zsh offers several in its own order.
                (on + ["help", "approve-"], ["approve-next"]),
                (on + ["help", "req"], ["request-changes"]),
                (on + ["help", "reso"], ["resolve-request"]),
                (on + ["cases", "--a"], ["--all"]),
                (on + ["open", "--no"], ["--no-browser"]),
                ([kestrova, "--js"], ["--json"]),
            ]
            for words, expected in cases:
                got = offers(script, words)
                if shell == "zsh":
                    # zsh shows each case with its title, and says which
                    # folder it completes.
                    got = [entry.split(":")[0] for entry in got]
                if shell == "bash" and expected == ["<files>"]:
                    expected = ["<files >"]
                assert got == sorted(expected), f"{shell} {words[1:]}: {got}, not {expected}"
            if shell == "zsh":
                described = offers(script, on + ["show", ""])
                assert f"{second}:Header\\: colours" in described, described
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
