"""The command line, ``python -m spinflux``: one module per command (quench, show, thermal,
spectrum) over the options they share (common) and the table of an evolution (table)."""

from __future__ import annotations

import argparse
import re
import sys
import warnings
from collections.abc import Callable, Sequence
from importlib.metadata import version
from typing import TextIO

from spinflux._cli import quench, show, spectrum, thermal
from spinflux._cli.common import SIGNED_OPTIONS, join_negative_values
from spinflux._ranks import LauncherError, is_lead_rank, refuse_launcher


def make_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m spinflux", description="Time evolution of spin chains."
    )
    parser.add_argument("--version", action="version", version=f"spinflux {version('spinflux')}")
    commands = parser.add_subparsers(dest="command", required=True)
    for command in (quench, show, thermal, spectrum):
        command.add_command(commands)
    return parser


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = make_parser()
    words = list(sys.argv[1:] if argv is None else argv)
    refuse_help_with_a_value(parser, words)
    args = parser.parse_args(join_negative_values(words, SIGNED_OPTIONS))
    with warnings.catch_warnings():
        # A warning is one line on stderr, as an error is, not the file and line that raised it.
        warnings.showwarning = lambda message, *_: print(
            f"{parser.prog}: warning: {message}", file=sys.stderr
        )
        return _run(parser, args, out if out is not None else sys.stdout)


def refuse_help_with_a_value(parser: argparse.ArgumentParser, words: list[str]) -> None:
    """``-h 0.5`` is a field meant, not help asked for: refused with the option's name."""
    for flag, value in zip(words, words[1:]):
        if flag == "-h" and re.fullmatch(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", value):
            parser.error(f"-h asks for help; the transverse field is --field {value}")


def _run(parser: argparse.ArgumentParser, args: argparse.Namespace, out: TextIO) -> int:
    try:
        if args.command != "quench":
            refuse_launcher(args.command)
        run: Callable[[argparse.Namespace, TextIO], int] = args.run
        if getattr(args, "output", None) is None:
            return run(args, out)
        try:
            file = open(args.output, "w", encoding="utf-8")  # noqa: SIM115
        except OSError as err:
            raise ValueError(f"--output {args.output!r}: {err.strerror}") from None
        with file:
            return run(args, file)
    except LauncherError as err:
        # Every rank gets here; one says why.
        if err.lead:
            print(f"{parser.prog}: error: {err}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader (head, less) went away: __main__ stops quietly.
        raise
    except (ValueError, TypeError, ImportError, OSError) as err:
        parser.exit(2, f"{parser.prog}: error: {err}\n")
    except KeyboardInterrupt:
        # Ctrl-C ends the run with one line, not a traceback (every rank under mpirun
        # stops; rank 0 says so). A saved run keeps every time it finished.
        if is_lead_rank():
            save = getattr(args, "save", None) or getattr(args, "resume", None)
            hint = f"; --resume {save} with the same arguments goes on" if save else ""
            print(f"{parser.prog}: interrupted{hint}", file=sys.stderr)
        return 130
