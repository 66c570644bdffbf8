"""Results and checkpoints of an evolution in an HDF5 file: save, load, resume.

What identifies a run (identity), how its file is laid out (layout), the writer with its
lock (writer, lock) and the reader (reader).

How a file stays consistent through a kill, a crash or a full disk
------------------------------------------------------------------
The file is laid out once, completely, when the run starts: every dataset of
the whole run (columns, kept states, two checkpoint slots, one digest per
record and the ``completed`` counter) is allocated at its final size with a
contiguous layout. That layout is written to a temporary file in the same
folder, flushed, fsync'ed and renamed over the target (rename is atomic), so
the file either does not exist or is a complete empty run.

After that HDF5 never writes to the file again: a record is raw bytes written
with ``pwrite`` at the fixed offsets of its rows, so no HDF5 metadata (object
headers, B-trees, the superblock) is ever rewritten while a run is killed.
A record i is made visible in this order:

1. its columns, its state (into its row of ``states``, or into checkpoint
   slot i % 2, which the latest complete record does not use) and their
   SHA-256 digests;
2. fsync: the record is on disk before anything refers to it;
3. the 8-byte counter ``completed`` = i + 1, in one aligned write, then fsync.

A kill or power loss before step 3 leaves the counter at i: the half-written
record lies beyond it and is never read (a resumed run writes it again). A
counter update is one write within one disk sector, so it is old or new,
never torn. Readers check the digests of every record they return and the
metadata checksums of the HDF5 format (version 2 object headers), so a
corrupt or truncated file raises an error naming it instead of giving wrong
numbers. A write error (a full disk, lost permissions) is raised as an
OSError naming the file; the counter still points at the last complete record.

One process writes a run at a time: it holds an flock on ``.NAME.lock`` beside the file
(which names its pid) from before it looks for the file until it closes it, and a second
writer is refused at once with that pid. The kernel drops the lock when the writer dies; the
next writer then also removes the temporaries that a writer killed while laying out the file
left beside it.

Across MPI ranks rank 0 writes the columns, the digests and the counter; each
rank writes its chunk of every state, and fsyncs it before rank 0 moves the
counter. When h5py was built for parallel HDF5 (a sign of a file system that
many ranks share and may write into) the chunks go into the results file, each
rank's at its own page-aligned offset and no page written by two ranks;
otherwise each rank keeps its chunks in a file of its own (``run.h5.rank2of4``).
The ranks write with pwrite either way, so the order above holds for both. A
resume needs the same number of ranks; rank 0 holds the lock for all of them.
"""

from __future__ import annotations

from spinflux._store.identity import SaveStates
from spinflux._store.reader import describe_file, load, stored_run
from spinflux._store.writer import Run, open_run

__all__ = ["Run", "SaveStates", "describe_file", "load", "open_run", "stored_run"]
