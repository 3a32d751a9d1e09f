#!/usr/bin/env python3
"""Runs every fenced code block of README.md and docs/*.md, so that a block
that stops working fails the suite.

    scripts/doc_test.py [--work DIR] [--list] [FILE.md ...]

The blocks run in order, README.md first, then the guides in the order in
which it links them, then the rest of docs/*.md by name, in a
scratch copy of the checkout's committed files (DIR/tree, default
build/doc_test/tree), with HOME a scratch folder too (DIR/home), so that
what they install stays there. By the fence's language:

- sh, bash, shell: bash -euo pipefail, in the tree;
- python: the tree's VENV/bin/python (the venv that the README's install
  block makes there), in the tree;
- r: Rscript, in the tree;
- any language with a file name, as in ```c file=hello.c: written to that
  path of the tree (for a later block to build), not run.

A block that cannot run here (it needs root, several machines or an hour,
or it is scripts/test.sh itself) has the line <!-- not run: REASON --> just
before its fence; it is listed as skipped with its reason. Any other block
with no way to run, an indented code block, or an unclosed fence fails the
run. Each block has 15 minutes. Exit status 0 when every block that runs
passes (the end says how many ran and were skipped, by file and line), 3
when a block failed because pip could not reach PyPI, 1 otherwise.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import List, Optional

ROOT = pathlib.Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^(```+|~~~+)\s*(.*)$")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(.+?)\s*-->\s*$")
SHELLS = {"sh", "bash", "shell"}
# What pip prints when it cannot reach its index, or does not trust the
# certificate of a proxy on the way (the last: nothing found at all, which
# is what a build-dependency install says of an index that does not answer).
NO_INDEX = re.compile(r"NewConnectionError|Failed to establish a new connection|Temporary failure in name "
                      r"resolution|Network is unreachable|ConnectTimeout|ProxyError|CERTIFICATE_VERIFY_FAILED|"
                      r"\(from versions: none\)")


@dataclass
class Block:
    path: pathlib.Path
    line: int  # of the opening fence, 1-based
    language: str
    file: Optional[str]
    text: str
    not_run: Optional[str]

    def where(self) -> str:
        return f"{self.path.relative_to(ROOT)}:{self.line}"


class DocError(Exception):
    pass


def blocks_of(path: pathlib.Path) -> List[Block]:
    lines = path.read_text(encoding="utf-8").splitlines()
    found, i, previous = [], 0, ""
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        if fence:
            marker, info = fence.group(1), fence.group(2).split()
            start = i
            i += 1
            body = []
            while i < len(lines) and not lines[i].startswith(marker):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise DocError(f"{path.relative_to(ROOT)}:{start + 1}: the code block is never closed")
            language = info[0].lower() if info else ""
            file = next((word[5:] for word in info[1:] if word.startswith("file=")), None)
            skip = NOT_RUN.match(previous.strip())
            found.append(Block(path, start + 1, language, file, "\n".join(body) + "\n",
                               skip.group(1) if skip else None))
            previous = ""
        elif (line.startswith("    ") and line.strip() and previous == ""
              and not _in_list(lines, i)):
            raise DocError(f"{path.relative_to(ROOT)}:{i + 1}: an indented code block: fence it with "
                           "``` and a language, so that it is run")
        elif line.strip():
            previous = line
        elif not previous.startswith("<!--"):
            previous = ""
        i += 1
    return found


def _in_list(lines: List[str], i: int) -> bool:
    """Whether an indented line continues a list item or a paragraph
    rather than starting a code block: the nearest earlier line that is not
    blank and not indented is a list item."""
    for j in range(i - 1, -1, -1):
        text = lines[j]
        if not text.strip() or text.startswith("    "):
            continue
        return bool(re.match(r"^\s*([-*+]|\d+[.)])\s", text))
    return False


def default_files() -> List[pathlib.Path]:
    """README.md, then the guides in the order in which it links them (the
    Python guide's install block before the Python blocks of the others),
    then the rest of docs/ by name."""
    readme = ROOT / "README.md"
    linked = re.findall(r"\]\((docs/[^)#]+\.md)", readme.read_text(encoding="utf-8"))
    order = [readme]
    for path in [ROOT / name for name in linked] + sorted((ROOT / "docs").glob("*.md")):
        if path.exists() and path not in order:
            order.append(path)
    return order


def scratch_tree(work: pathlib.Path) -> pathlib.Path:
    """The checkout's files as git knows them (committed or staged), in a
    fresh folder."""
    tree = work / "tree"
    if tree.exists():
        shutil.rmtree(tree)
    tree.mkdir(parents=True)
    names = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True,
                           capture_output=True).stdout.split(b"\0")
    for name in filter(None, names):
        source = ROOT / os.fsdecode(name)
        if not source.is_file():
            continue  # a file deleted in the work tree but not yet in git
        target = tree / os.fsdecode(name)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)
    return tree


def command_for(block: Block, tree: pathlib.Path) -> List[str]:
    if block.language in SHELLS:
        return ["bash", "-euo", "pipefail", "-c", block.text]
    if block.language == "python":
        python = tree / "VENV" / "bin" / "python"
        if not python.exists():
            raise DocError(f"{block.where()}: a Python block, but no VENV/bin/python in the tree: the README's "
                           "install block makes it")
        return [str(python), "-c", block.text]
    if block.language == "r":
        return ["Rscript", "-e", block.text]
    raise DocError(f"{block.where()}: a '{block.language or 'plain'}' block cannot be run: give it a file "
                   "name (```c file=NAME) for a later block to use, or mark it <!-- not run: REASON -->")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", type=pathlib.Path, default=ROOT / "build" / "doc_test")
    parser.add_argument("--list", action="store_true", help="list the blocks and exit")
    parser.add_argument("files", nargs="*", type=pathlib.Path)
    options = parser.parse_args()
    files = [path.resolve() for path in options.files] or default_files()
    try:
        blocks = [block for path in files for block in blocks_of(path)]
    except DocError as error:
        print(f"doc_test: {error}", file=sys.stderr)
        return 1
    if options.list:
        for block in blocks:
            state = f"not run: {block.not_run}" if block.not_run else (
                f"written to {block.file}" if block.file else f"runs ({block.language})")
            print(f"{block.where()}: {state}")
        return 0

    work = options.work.resolve()
    tree = scratch_tree(work)
    home = work / "home"
    if home.exists():
        shutil.rmtree(home)
    home.mkdir()
    environment = {**os.environ, "HOME": str(home), "PYTHONDONTWRITEBYTECODE": "1"}
    for name in ("TARVIK_LIBRARY", "TARVIK_GRAPH_LIBRARY", "PYTHONPATH", "R_LIBS", "R_LIBS_USER"):
        environment.pop(name, None)  # the blocks find what they install, as a user's would
    ran, written, skipped = 0, 0, []
    for block in blocks:
        if block.not_run:
            skipped.append(block)
            continue
        if block.file:
            target = tree / block.file
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(block.text, encoding="utf-8")
            written += 1
            continue
        try:
            command = command_for(block, tree)
        except DocError as error:
            print(f"doc_test: {error}", file=sys.stderr)
            return 1
        print(f"doc_test: {block.where()} ({block.language})", flush=True)
        started = time.monotonic()
        try:
            result = subprocess.run(command, cwd=tree, env=environment, stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, errors="replace", timeout=900)
        except subprocess.TimeoutExpired:
            print(f"doc_test: {block.where()}: still running after 15 minutes", file=sys.stderr)
            return 1
        if result.returncode != 0 and NO_INDEX.search(result.stdout + result.stderr):
            print(f"doc_test: {block.where()}: PyPI cannot be reached; the blocks are not run", file=sys.stderr)
            return 3
        if result.returncode != 0:
            print(f"doc_test: {block.where()} FAILED (exit {result.returncode}):\n{block.text}"
                  f"--- its output (the end):\n{(result.stdout + result.stderr)[-6000:]}", file=sys.stderr)
            return 1
        ran += 1
        print(f"doc_test:   passed in {time.monotonic() - started:.1f} s", flush=True)
    for block in skipped:
        print(f"doc_test: skipped {block.where()} ({block.language}): {block.not_run}")
    print(f"doc_test: {ran} blocks ran and passed, {written} written as files, {len(skipped)} skipped")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # the running block had the signal too
        print("doc_test: interrupted", file=sys.stderr)
        sys.exit(130)
