"""The progress bar of a long evolution (tqdm), fed by the core's progress reports."""

from __future__ import annotations

from collections.abc import Callable

# The core's progress callback for one propagation: (products done, planned).
Report = Callable[[int, int], None]


class ProgressBar:
    """One tqdm bar for a whole call: the steps between the times, each filled
    in as the core reports the products of H with a state done out of those
    planned for it."""

    def __init__(self, num_steps: int) -> None:
        try:
            from tqdm.auto import tqdm
        except ImportError as err:
            raise ImportError(
                "progress=True needs tqdm: pip install 'spinflux[progress]' (or pip install tqdm)"
            ) from err
        self._steps = num_steps
        # The step in the bar's label: tqdm's postfix would come after a stray comma, and
        # the products of one step, counted afresh at each, read as a counter going back.
        self._bar = tqdm(
            total=num_steps,
            desc=self._label(0),
            bar_format="{desc}: {percentage:3.0f}%|{bar}| [{elapsed}<{remaining}]",
        )
        self._position = 0.0

    def _label(self, step: int) -> str:
        return f"evolve, step {min(step + 1, self._steps)}/{self._steps}"

    def within(self, step: int) -> Report:
        """The core's progress callback for the step to times[step]."""

        def report(done: int, planned: int) -> None:
            position = step + (done / planned if planned else 1.0)
            self._bar.set_description_str(self._label(step), refresh=False)
            self._bar.update(position - self._position)
            self._position = position

        return report

    def finish(self) -> None:
        """Shows every step done, including those of zero length."""
        self._bar.set_description_str(self._label(self._steps), refresh=False)
        self._bar.update(self._steps - self._position)
        self._position = float(self._steps)

    def close(self) -> None:
        self._bar.close()


def share(report: Report, e: int, count: int) -> Report:
    """report for part e of count parts of one step (the step's exponentials)."""

    def part(done: int, planned: int) -> None:
        scale = 1000
        fraction = done / planned if planned else 1.0
        report(int(scale * (e + fraction)), scale * count)

    return part
