"""``python -m spinflux quench``: a product state evolved under a chain, its table and figure."""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable
from typing import Any, TextIO

from spinflux._cli.common import (
    add_model_arguments,
    add_plot_argument,
    add_threads_argument,
    build_model,
    check_plot,
    check_settings,
    model_line,
    naming_rtol,
    parse_times,
)
from spinflux._cli.output import add_output_arguments
from spinflux._cli.table import StreamedTable, draw, evolution_rows, write_table
from spinflux._decompose import Decomposition, product_decomposition
from spinflux._entropy_pool import vectors_for
from spinflux._evolve import Evolution, evolve_telling, resolve_method
from spinflux._hamiltonian import Hamiltonian
from spinflux._memory import check_memory
from spinflux._ranks import evolve_across_ranks, is_lead_rank, mpi_world_size
from spinflux._sector import Sector
from spinflux._states import product_state

# The Pauli operator and sign whose mean is 1 in each single-qubit state.
_POLARISATION = {"0": ("Z", 1.0), "1": ("Z", -1.0), "+": ("X", 1.0), "-": ("X", -1.0)}


def initial_pattern(name: str, n: int) -> str:
    """One character per qubit (0, 1, + or -) for a named state or an explicit pattern."""
    named = {"plus": "+" * n, "zero": "0" * n, "neel": ("01" * n)[:n]}
    pattern = named.get(name, name)
    if len(pattern) != n or set(pattern) - set(_POLARISATION):
        raise ValueError(
            f"--state {name!r} is neither plus, zero, neel nor a pattern of {n} characters "
            "from 0, 1, + and -"
        )
    return pattern


def magnetisation(pattern: str) -> Hamiltonian:
    """(1/n) sum_i s_i P_i with P_i, s_i the polarisation of qubit i of the initial state."""
    n = len(pattern)
    terms = []
    for i, char in enumerate(pattern):
        letter, sign = _POLARISATION[char]
        terms.append(("I" * i + letter + "I" * (n - 1 - i), sign / n))
    return Hamiltonian(terms)


def half_chain(n: int) -> list[int]:
    """The qubits of the left half of the chain, 0 .. n//2 - 1."""
    return list(range(n // 2))


def quench_sector(args: argparse.Namespace, pattern: str) -> Sector | None:
    """The magnetisation sector of an XXZ quench from a basis state (the chain conserves
    sum Z_i), unless --full-space asks for the full space."""
    if args.model != "xxz" or args.full_space or set(pattern) - {"0", "1"}:
        return None
    return Sector(args.n, ones=pattern.count("1"))


# The most blocks a quench splits its initial state over: beyond a few they hold much of
# the space, where a block's product costs more per state than the sector's.
MOST_BLOCKS = 4


def quench_blocks(
    args: argparse.Namespace, pattern: str, check: Callable[[int], None] | None = None
) -> Decomposition | None:
    """The initial state split over the symmetry blocks of the chain it touches: the ring's
    translation, the reflection and the spin flip (the XXZ chain's at half filling or
    without a sector), within the quench's sector. None with --full-space or
    --no-symmetries, or where the state's parts are not known without its vector or it
    touches more than MOST_BLOCKS blocks. check: called with their estimated dimension in
    all before their bases are built."""
    if args.full_space or args.no_symmetries:
        return None
    sector = quench_sector(args, pattern)
    ones = None if sector is None else sector.ones
    split = product_decomposition(
        pattern,
        ones=ones,
        momentum=args.periodic,
        parity=True,
        flip=ones is None or 2 * ones == args.n,
        sector=sector,
        most=MOST_BLOCKS,
        check=check,
    )
    dimension = 2**args.n if sector is None else sector.dimension
    if split is None or 2 * sum(b.dimension for b in split.blocks) > dimension:
        # Blocks that hold most of the space would only cost more per state.
        return None
    return split


def _space(args: argparse.Namespace, pattern: str, saving: dict[str, Any]) -> Sector | None:
    """The quench's sector (quench_sector); a resumed run goes on in the space its file
    holds, so a file saved in the full space (as every XXZ run was saved before runs could
    be in a sector) resumes there."""
    sector = quench_sector(args, pattern)
    if sector is not None and saving.get("resume") and os.path.exists(saving["save"]):
        from spinflux._store import stored_run

        if stored_run(saving["save"])[0].sector is None:
            return None
    return sector


def _block_lines(args: argparse.Namespace, split: Decomposition) -> list[str]:
    """Which blocks the run evolves in, their dimensions and the state's weights."""
    where = "the full space" if split.sector is None else "the sector"
    total = sum(b.dimension for b in split.blocks)
    lines = [
        f"evolved in {len(split.blocks)} symmetry block{'s' if len(split.blocks) > 1 else ''}"
        f" of {_space_words(args, split.sector)}, dimension {total} in all "
        f"(--no-symmetries for {where}):"
    ]
    for block, weight in zip(split.blocks, split.weights):
        momentum, parity, flip, _ = block._symmetry_args
        parts = [] if momentum is None else [f"momentum {momentum} (k = 2 pi {momentum}/{args.n})"]
        parts += [] if parity is None else [f"parity {parity:+d}"]
        parts += [] if flip is None else [f"flip {flip:+d}"]
        lines.append(
            f"  block {', '.join(parts)}: dimension {block.dimension}, weight {weight:.6g}"
        )
    return lines


def _space_words(args: argparse.Namespace, sector: Sector | None) -> str:
    if sector is None:
        return f"the full space (dimension 2^{args.n})"
    return (
        f"the sector of {sector.ones} ones (sum Z = {sector.magnetisation}, dimension "
        f"{sector.dimension} of 2^{args.n})"
    )


def _describe(
    args: argparse.Namespace,
    pattern: str,
    sector: Sector | None = None,
    split: Decomposition | None = None,
    saved: bool = False,
) -> list[str]:
    if split is not None:
        space = _block_lines(args, split)
    elif sector is not None:
        space = [
            f"evolved in the sector of {sector.ones} ones (sum Z = {sector.magnetisation}), "
            f"dimension {sector.dimension} of 2^{args.n} (--full-space for the full space)"
        ]
    else:
        space = [f"evolved in the full space, dimension 2^{args.n}"]
    if saved and not (args.full_space or args.no_symmetries):
        space[-1] += "; a saved run keeps one space, not symmetry blocks"
    lines = [
        model_line(args),
        f"initial state |{pattern}>, method {args.method}, rtol {args.rtol:g}",
        *space,
        "magnetisation = (1/n) sum_i s_i P_i along the initial polarisation (1 at t = 0)",
        "loschmidt_echo = |<psi(0)|psi(t)>|^2",
    ]
    if args.entropy:
        lines.append(
            f"entropy = von Neumann entanglement entropy of qubits 0..{args.n // 2 - 1} "
            "with the rest (half chain), in nats"
        )
    return lines


def _recombined_vectors(
    split: Decomposition,
    observables: dict[str, Hamiltonian],
    dimension: int,
    args: argparse.Namespace,
) -> int:
    """The vectors, counted in blocks' states, that the state put back together in its
    space takes at each time (for the entropy, or an observable the blocks do not all
    conserve): it, and a product or an embedded block beside it."""
    total = sum(b.dimension for b in split.blocks)
    conserved = True
    for op in observables.values():
        try:
            for block in split.blocks:
                block._operator(op, "the observable")
        except ValueError:
            conserved = False
    if conserved and not args.entropy:
        return 0
    return -(-3 * dimension // total)


def _stored(args: argparse.Namespace, pattern: str) -> dict[str, Any]:
    """What a run file of the command line keeps of its model and initial state, for show."""
    parameters = {"n": args.n, "j": args.j, "boundary": "periodic" if args.periodic else "open"}
    parameters.update({"h": args.h} if args.model == "ising" else {"delta": args.delta})
    return {
        "model": model_line(args),
        "name": args.model,
        "parameters": parameters,
        "initial_state": pattern,
    }


def _saving(args: argparse.Namespace) -> dict[str, Any]:
    """evolve's save=, resume= and save_states= for --save, --resume, --checkpoint and
    --save-states."""
    if args.resume is None and args.save is None and args.checkpoint is None:
        if args.save_states != "last":
            raise ValueError("--save-states needs --save PATH")
        return {}
    if args.resume is not None and not os.path.exists(args.resume):
        raise ValueError(
            f"--resume {args.resume!r}: no such file (start the run with --save {args.resume}, "
            f"or --checkpoint {args.resume} to start it or go on with it)"
        )
    from spinflux._store.identity import check_save_states

    keep: str | int = args.save_states
    try:
        if keep not in ("last", "all"):
            keep = int(keep)
        check_save_states(keep, len(args.times))
    except ValueError:
        raise ValueError(
            f"--save-states {args.save_states!r}: use last, all or a count k >= 1 (every k-th time)"
        ) from None
    path = args.resume or args.save or args.checkpoint
    resume = os.path.exists(path) if args.checkpoint is not None else args.resume is not None
    return {"save": path, "resume": resume, "save_states": keep}


def _say_checkpoint(args: argparse.Namespace, saving: dict[str, Any]) -> None:
    """Which of the two --checkpoint did, on stderr for the job's log, once the run's
    arguments have passed their checks."""
    if args.checkpoint is not None and is_lead_rank():
        what = "going on with the run in it" if saving["resume"] else "no such file, a new run"
        print(f"python -m spinflux: --checkpoint {args.checkpoint}: {what}", file=sys.stderr)


# The options that say what a run is, which --resume PATH takes from the file when they are
# not given (the display's options, --threads and --progress, are this call's own).
_RUN_OPTIONS = (
    "model",
    "n",
    "j",
    "h",
    "delta",
    "boundary",
    "state",
    "times",
    "method",
    "rtol",
    "entropy",
    "full_space",
    "save_states",
)


def take_stored_arguments(args: argparse.Namespace) -> None:
    """--resume PATH: the options of the run not given on the command line (args.given),
    from the file; those given must match it, as the resume checks."""
    given = set(getattr(args, "given", _RUN_OPTIONS))
    if {"periodic", "open"} & given:
        given.add("boundary")
    missing = [name for name in _RUN_OPTIONS if name not in given]
    if args.resume is None or not missing or not os.path.exists(args.resume):
        return
    from spinflux._store import stored_run

    identity, attrs = stored_run(args.resume)
    if "command_line" not in attrs:
        # Saved by spinflux.evolve, or by a version that kept no command line: the options
        # given (or their defaults) must be the run's.
        return
    command = json.loads(attrs["command_line"])
    parameters = command["parameters"]
    stored = {
        "model": command["name"],
        "n": parameters["n"],
        "j": parameters["j"],
        "h": parameters.get("h", args.h),
        "delta": parameters.get("delta", args.delta),
        "boundary": parameters["boundary"],
        "state": command["initial_state"],
        "times": identity.times,
        "method": identity.method,
        "rtol": identity.rtol,
        "entropy": "entropy" in identity.entropies,
        "full_space": identity.sector is None,
        "save_states": identity.save_states,
    }
    if "n" in given and args.n != stored["n"] and "state" in missing:
        # Another n: the file's pattern does not fit; the resume names the difference.
        missing.remove("state")
    for name in missing:
        if name == "boundary":
            args.periodic = stored["boundary"] == "periodic"
            args.open = not args.periodic
        else:
            setattr(args, name, stored[name])


def quench(args: argparse.Namespace, out: TextIO) -> int:
    take_stored_arguments(args)
    check_settings(args)
    check_plot(args.plot)
    pattern = initial_pattern(args.state or ("neel" if args.model == "xxz" else "plus"), args.n)
    hamiltonian = build_model(args)
    observables = {"magnetisation": magnetisation(pattern)}
    entropies = {"entropy": half_chain(args.n)} if args.entropy else None
    saving = _saving(args)
    rows = evolution_rows(args.format, out)
    with naming_rtol(args.rtol):
        if mpi_world_size() > 1:
            # The state split over the ranks; rank 0 writes the table (when the run is
            # done) and shows the bar.
            _say_checkpoint(args, saving)
            sector = _space(args, pattern, saving)
            result, writes = evolve_across_ranks(
                hamiltonian,
                pattern,
                args.times,
                observables,
                method=args.method,
                rtol=args.rtol,
                threads=args.threads,
                progress=args.progress,
                entropies=entropies,
                sector=sector,
                **saving,
            )
            header = _describe(args, pattern, sector)
            if writes:
                write_table(result, header, rows)
        else:
            sector = _space(args, pattern, saving)
            # A run file holds the states of one space: a saved run goes on in the sector.
            method = resolve_method(args.method, hamiltonian)
            dimension = 2**args.n if sector is None else sector.dimension

            def blocks_fit(total: int) -> None:
                # The entropy is taken from the state put back together.
                extra = -(-3 * dimension // total) if args.entropy else 0
                check_memory(args.n, method, dimension=total, extra=extra)

            split = None if saving else quench_blocks(args, pattern, blocks_fit)
            if split is not None:
                extra = _recombined_vectors(split, observables, dimension, args)
                check_memory(
                    args.n,
                    resolve_method(args.method, hamiltonian),
                    dimension=sum(b.dimension for b in split.blocks),
                    extra=extra,
                )
            else:
                check_memory(
                    args.n,
                    resolve_method(args.method, hamiltonian),
                    dimension=dimension,
                    extra=vectors_for(args.threads, 16 * dimension) if args.entropy else 0,
                )
            header = _describe(args, pattern, sector, split, saved=bool(saving))
            _say_checkpoint(args, saving)
            # The header when the steps begin, each row as its time is done.
            streamed = StreamedTable(
                header,
                args.times,
                observables,
                entropies or {},
                rows,
                out,
                progress=args.progress,
            )
            if split is not None:
                initial: Any = split
            elif sector is None:
                initial = product_state(pattern)
            else:
                initial = sector.product_state(pattern)
            evolution = evolve_telling(
                hamiltonian,
                initial,
                args.times,
                method=args.method,
                rtol=args.rtol,
                threads=args.threads,
                observables=observables,
                progress=args.progress,
                max_step=None,
                entropies=entropies,
                save=saving.get("save"),
                resume=saving.get("resume", False),
                save_states=saving.get("save_states", "last"),
                sector=None if split is not None else sector,
                listener=streamed,
                described={"command_line": json.dumps(_stored(args, pattern))},
            )
            assert isinstance(evolution, Evolution)
            result, writes = evolution, True
    if writes:
        rows.finish()
        draw(result, header, args.plot, rows)
    return 0


def add_command(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    q = commands.add_parser(
        "quench",
        help="evolve a product state under a spin chain",
        description="Evolves a product state under a spin chain and prints, at each time, "
        "the magnetisation along the initial polarisation and the Loschmidt echo.",
    )
    add_model_arguments(q, "ising")
    q.add_argument(
        "--state",
        default=None,
        help="plus, zero, neel or a pattern like '+-01' (default plus; neel for xxz)",
    )
    q.add_argument(
        "--times",
        type=parse_times,
        default="0:5:51",
        help="start:stop:count, a comma list or one time (default 0:5:51)",
    )
    q.add_argument(
        "--method",
        choices=["auto", "chebyshev", "krylov", "taylor"],
        default="auto",
        help="propagator (default auto: chebyshev for a Hermitian chain)",
    )
    q.add_argument("--rtol", type=float, default=1e-8, help="accuracy per step (default 1e-8)")
    add_threads_argument(q)
    q.add_argument(
        "--entropy",
        action="store_true",
        help="add the half-chain entanglement entropy (qubits 0..n/2-1) as a column "
        "(and a panel with --plot)",
    )
    q.add_argument(
        "--full-space",
        action="store_true",
        help="evolve in the full space of 2^n amplitudes (by default an XXZ quench from a "
        "basis state runs in its magnetisation sector, and a quench in the symmetry blocks its "
        "state touches)",
    )
    q.add_argument(
        "--no-symmetries",
        action="store_true",
        help="do not split the initial state over the chain's symmetry blocks (momentum on a "
        "ring, reflection, spin flip), which a quench otherwise does where the state touches "
        f"at most {MOST_BLOCKS} of them and no run file is written",
    )
    add_plot_argument(q)
    add_output_arguments(q)
    q.add_argument("--progress", action="store_true", help="progress bar (needs tqdm)")
    saving = q.add_mutually_exclusive_group()
    saving.add_argument(
        "--save",
        metavar="PATH",
        help="write the table and the states to an HDF5 file as each time is done (needs h5py)",
    )
    saving.add_argument(
        "--resume",
        metavar="PATH",
        help="continue the run saved in PATH after a kill, with the arguments kept in the file "
        "(any given must be the same)",
    )
    saving.add_argument(
        "--checkpoint",
        metavar="PATH",
        help="start the run in PATH, or go on with it when PATH exists (the same command for "
        "a job that is requeued)",
    )
    q.add_argument(
        "--save-states",
        default="last",
        metavar="WHICH",
        help="states to keep in the file: last (default), all, or k for every k-th time",
    )
    q.set_defaults(run=quench)
