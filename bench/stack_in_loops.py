"""Stack traffic inside the innermost loops of the product's tile loop, per instruction set.

Compiles core/product_isa.cpp as the build does (once per instruction set),
disassembles it with objdump and prints, per function of the tile loop, how
many innermost loops it has and how many instructions in them store to or load
from the stack (rsp- or rbp-relative). A store there means a vector or scalar
goes through memory inside the loop (a spill, or values built on the stack and
read back as a vector, which stalls on store forwarding): it must be 0. Loads
are reloads of loop-invariant values the compiler could not keep in registers
(cheap, but a sign of register pressure). Run from anywhere:

    python bench/stack_in_loops.py
"""

import os
import re
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LEVELS = [("baseline", "x86-64"), ("avx2", "x86-64-v3"), ("avx512", "x86-64-v4")]
STACK = re.compile(r"\((%rsp|%rbp)")


def functions(obj):
    txt = subprocess.run(
        ["objdump", "-d", "--no-show-raw-insn", "-C", obj],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    for block in re.split(r"\n(?=[0-9a-f]+ <)", txt):
        m = re.match(r"[0-9a-f]+ <(.*)>:", block)
        if not m:
            continue
        ins = []
        for line in block.splitlines()[1:]:
            mm = re.match(r"\s*([0-9a-f]+):\s*(.*)", line)
            if mm:
                ins.append((int(mm.group(1), 16), mm.group(2).strip()))
        if ins:
            yield m.group(1), ins


def innermost_loops(ins):
    start = ins[0][0]
    loops = []
    for addr, text in ins:
        j = re.match(r"j\w+\s+([0-9a-f]+)", text)
        if j and start <= int(j.group(1), 16) < addr:
            loops.append((int(j.group(1), 16), addr))
    return [a for a in loops if not any(b != a and a[0] <= b[0] and b[1] <= a[1] for b in loops)]


def main():
    print(f"{'path':8} {'function':48} {'loops':>5} {'stores':>6} {'loads':>5}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, arch in LEVELS:
            obj = os.path.join(tmp, name + ".o")
            src = os.path.join(ROOT, "core/product_isa.cpp")
            flags = ["-std=c++17", "-O3", "-ffp-contract=off", f"-march={arch}", "-mtune=generic"]
            subprocess.run(["g++", *flags, "-I", ROOT, "-c", src, "-o", obj], check=True)
            for fn, ins in functions(obj):
                if not re.search(r"add_group|add_run|tile_|start_tile|store_tile|bounds_", fn):
                    continue
                loops = innermost_loops(ins)
                stores = loads = 0
                for lo, hi in loops:
                    for addr, text in ins:
                        if lo <= addr <= hi and STACK.search(text):
                            ops = text.split(None, 1)[1] if " " in text else ""
                            # AT&T syntax: the destination comes last (compares
                            # have none).
                            compare = text.startswith(("cmp", "test", "ucomi", "comi"))
                            if not compare and re.search(r"\((%rsp|%rbp)[^)]*\)\s*$", ops):
                                stores += 1
                            else:
                                loads += 1
                short = fn.replace("(anonymous namespace)::", "").replace("spinflux::detail::", "")
                short = re.sub(r"\(.*", "", short.replace("void ", ""))
                print(f"{name:8} {short[:48]:48} {len(loops):>5} {stores:>6} {loads:>5}")


if __name__ == "__main__":
    main()
