"""``python -m spinflux``: the command-line tool."""

import os
import sys

from spinflux._cli import main

try:
    status = main()
    sys.stdout.flush()
except BrokenPipeError:
    # The reader (head, less) went away: stop quietly, as other filters do.
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    status = 1
raise SystemExit(status)
