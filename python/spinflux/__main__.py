"""``python -m spinflux``: the command-line tool."""

from spinflux._cli import main

raise SystemExit(main())
