#!/usr/bin/env python3
"""Static stack analysis of a linked Cortex-M33 image.

For each thread of the image (the kernel's idle and timer tasks, "Init", the
driver threads, and every row of the service and start-hook tables read from
the image itself) it finds the worst-case stack depth of the thread's body,
adds the switch and exception frames that land on a task's stack, and
compares the sum with the thread's stack less what the guard takes. It exits
with status 1 when a thread does not fit.

Where each function's own stack use comes from: the compiler's call-graph
files (-fcallgraph-info=su, a .ci file beside each object) for the
project's code, and the stack adjustments in the disassembly for the C
library's and libgcc's. Who calls whom comes from the disassembly of the
linked image, so calls the compiler adds (library helpers, tail calls) and
calls out of assembly are all seen. Calls through pointers and recursion
cannot be bounded this way; the report names them, and the figure of a
thread that reaches one is a lower bound. A few calls that run only as the
system stops, or never in this system, are not followed; the report lists
them with the reason."""

import argparse
import bisect
import os
import re
import struct
import subprocess
import sys

# On a task's stack besides its body's frames: one exception frame (the
# extended one, 26 words, plus an alignment word; nested handlers use the
# main stack) and what the switch saves by hand (r4-r11, EXC_RETURN,
# s16-s31).
TASK_FRAMES = 108 + 100
# The guard's 32 bytes start at the stack's bottom rounded up to 32; stacks
# come from the heap 8-aligned, so up to 24 bytes below the guard are lost.
GUARD_RESERVE = 32 + 24
START_UP_STACK = 1024
PATH_SHOWN = 7

# Threads with a fixed stack, as the system creates them: name, stack bytes,
# the task's entry function, what that entry calls through its pointer (the
# thread module's trampoline calls the thread's body), and whether it is a
# service thread, whose body never returns.
# A local function is named with its source file.
FIXED_THREADS = [
    ("(-_-)", 512, "tasks.cpp:idle_task_body", [], False),
    ("TimersSrv", 1024, "timers.cpp:timer_task_body", [], False),
    ("Init", 4096, "thread.cpp:thread_body", ["init_task"], False),
    ("SerialControlDriver", 768, "thread.cpp:thread_body", ["serial_control.cpp:serial_control_thread"], True),
    ("UpdateWorker", 5120, "thread.cpp:thread_body", ["update_executor_task.cpp:update_task_worker_thread"], False),
]
# What the trampoline calls before a body starts. A service's body never
# returns (the trampoline stops the system if it does), so of the rest of the
# trampoline (the heap balance line, the output flush, the scrub queue) none
# runs on a service thread.
TRAMPOLINE_CALLS_BEFORE_BODY = [
    "xTaskGetCurrentTaskHandle",
    "pvTaskGetThreadLocalStoragePointer",
    "vTaskSetThreadLocalStoragePointer",
    "memmgr_heap_enable_thread_trace",
]
# Calls the analysis does not follow: (callers, or () for any; callee; why).
# They run only as the system stops, or never in this system; the crash
# path's own need gets a line of its own. A caller that the compiler may
# inline is named with the function it is inlined into.
NOT_FOLLOWED = [
    ((), "__quor_crash_implementation", "the crash path"),
    ((), "vApplicationAssertHook", "the kernel's assertion, which enters the crash path"),
    (("vPortEnterCritical",), "snprintf",
     "the report of a task-level kernel call made in a handler, which runs on the main stack"),
    (("queue.cpp:stop_on_deadlock", "queue.cpp:receive"), "snprintf",
     "the report of a deadlock, written as the system stops"),
    (("_svfprintf_r", "__ssputs_r"), "_malloc_r",
     "newlib's printf allocates only for strings of its own (asprintf), which nothing here makes"),
    (("__ssputs_r",), "_realloc_r", "the same"),
]
# Calls through pointers whose targets are known in every thread: newlib's
# printf writes through its output function, __ssputs_r for the string forms
# (the only ones the system uses) and __sfputs_r for streams.
KNOWN_POINTER_TARGETS = {
    "_printf_common": ["__ssputs_r", "__sfputs_r"],
    "_printf_i": ["__ssputs_r", "__sfputs_r"],
}
CRASH_ENTRY = "__quor_crash_implementation"
THREAD_TRAMPOLINE = "thread.cpp:thread_body"
HOOK_TRAMPOLINE = "startup.cpp:startup_hook_thread_callback"
# Rows of the tables, as lib/firmware_applications_u5/applications.h has
# them: KelmoraInternalApplication is app, name, appid, stack_size, flags;
# KelmoraInternalOnStartHook is callback, stack_size.
SERVICE_ROW = struct.Struct("<IIIII")
HOOK_ROW = struct.Struct("<II")

CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
DIRECT_BRANCH = re.compile(rf"^(bl|blx|b)({CONDITIONS})?(\.w|\.n)?$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(\S+)\s*(.*)$")
CI_NODE = re.compile(r'node: \{ title: "([^"]*)" label: "([^"]*)"')
CI_STACK = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)$")


class Function:
    def __init__(self, address, size, name, local_file):
        self.address = address
        self.size = size
        self.name = name
        self.local_file = local_file  # source file of a local symbol, else None
        self.own = 0
        self.own_from_compiler = False
        self.dynamic = False
        self.callees = set()
        self.pointer_calls = 0  # call sites through a register
        self.display = name


def run(command, input_text=None):
    return subprocess.run(command, check=True, capture_output=True, text=True, input=input_text).stdout


class Image:
    """Sections, symbols and functions of the ELF file."""

    def __init__(self, path, readelf):
        with open(path, "rb") as elf:
            self.data = elf.read()
        self.sections = self._sections()
        self.symbols = {}
        self.functions = {}
        file = None
        for line in run([readelf, "-sW", path]).splitlines():
            fields = line.split()
            if len(fields) < 8 or not fields[0][:-1].isdigit():
                continue
            value, size, kind, bind, name = int(fields[1], 16), int(fields[2], 0), fields[3], fields[4], fields[7]
            if kind == "FILE":
                file = name
                continue
            self.symbols.setdefault(name, value)
            if kind != "FUNC" or size == 0:
                continue
            address = value & ~1
            known = self.functions.get(address)
            # Aliases share an address; the global name is the one called.
            if known is None or (known.local_file is not None and bind != "LOCAL"):
                self.functions[address] = Function(address, size, name, file if bind == "LOCAL" else None)
        self.starts = sorted(self.functions)

    def _sections(self):
        shoff, = struct.unpack_from("<I", self.data, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", self.data, 0x2E)
        sections = []
        for index in range(shnum):
            _, kind, _, address, offset, size = struct.unpack_from("<IIIIII", self.data, shoff + index * shentsize)
            if kind == 1 and address != 0:  # PROGBITS, loaded
                sections.append((address, offset, size))
        return sections

    def read(self, address, size):
        for start, offset, length in self.sections:
            if start <= address and address + size <= start + length:
                return self.data[offset + address - start:offset + address - start + size]
        raise ValueError(f"0x{address:08x} is not in the image's data")

    def word(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def text(self, address):
        chars = bytearray()
        while len(chars) < 64:
            byte = self.read(address + len(chars), 1)[0]
            if byte == 0:
                return chars.decode("ascii", "replace")
            chars.append(byte)
        raise ValueError(f"no text at 0x{address:08x}")

    def function_at(self, address):
        index = bisect.bisect_right(self.starts, address) - 1
        if index < 0:
            return None
        function = self.functions[self.starts[index]]
        return function if address < function.address + function.size else None


def register_count(operands):
    """Bytes of a register list such as {r4, r5, lr} or {d8-d15}."""
    inside = operands[operands.index("{") + 1:operands.index("}")]
    total = 0
    for item in inside.split(","):
        item = item.strip()
        width = 8 if item.startswith("d") else 4
        if "-" in item:
            first, last = item.split("-")
            total += width * (int(last[1:]) - int(first[1:]) + 1)
        else:
            total += width
    return total


SUB_FROM_SP = re.compile(r"^sp, (?:sp, )?#(\d+)")
SUB_REGISTER_FROM_SP = re.compile(r"^sp, (?:sp, )?(r\d+|ip|fp|sl)$")
PRE_INDEXED_STORE = re.compile(r"\[sp, #-(\d+)\]!$")


def stack_decrement(mnemonic, operands):
    """Bytes this instruction takes from the stack, or None for an amount
    only known at run time."""
    base = mnemonic.split(".")[0]
    if base in ("push", "vpush"):
        return register_count(operands)
    if base in ("stmdb", "stmfd", "vstmdb") and operands.startswith("sp!"):
        return register_count(operands)
    if base in ("sub", "subw"):
        if SUB_FROM_SP.match(operands):
            return int(SUB_FROM_SP.match(operands).group(1))
        if SUB_REGISTER_FROM_SP.match(operands):
            return None
    if base.startswith("str") and PRE_INDEXED_STORE.search(operands):
        return int(PRE_INDEXED_STORE.search(operands).group(1))
    return 0


def read_disassembly(image, objdump, path):
    for line in run([objdump, "-d", "--no-show-raw-insn", path]).splitlines():
        match = INSTRUCTION.match(line)
        if not match:
            continue
        address, mnemonic, operands = int(match.group(1), 16), match.group(2), match.group(3)
        function = image.function_at(address)
        if function is None:
            continue
        branch = DIRECT_BRANCH.match(mnemonic)
        if branch:
            # "bls" and "blt" are conditional branches, not calls.
            is_call = branch.group(1) in ("bl", "blx") and branch.group(2) is None
            target = re.match(r"^([0-9a-f]+)\b", operands)
            if target is None:  # blx rN
                function.pointer_calls += 1
                continue
            callee = image.function_at(int(target.group(1), 16))
            # A branch out of the function is a tail call.
            if callee is not None and (is_call or callee is not function):
                function.callees.add(callee.address)
            continue
        if mnemonic.split(".")[0] == "bx" and operands != "lr":
            function.pointer_calls += 1
            continue
        decrement = stack_decrement(mnemonic, operands)
        if decrement is None:
            function.dynamic = True
        else:
            function.own += decrement


def read_call_graphs(directories):
    """Stack use by symbol: {name: (bytes, dynamic)} for global names and
    {(file, name): (bytes, dynamic)} for local ones, from every .ci file."""
    found = {}
    for directory in directories:
        for root, _, files in os.walk(directory):
            for file in files:
                if not file.endswith(".ci"):
                    continue
                with open(os.path.join(root, file), encoding="utf-8", errors="replace") as graph:
                    for title, label in CI_NODE.findall(graph.read()):
                        stack = CI_STACK.search(label)
                        if not stack:
                            continue
                        source, _, name = title.rpartition(":")
                        key = (os.path.basename(source), name) if source else name
                        figure = (int(stack.group(1)), stack.group(2) == "dynamic")
                        # The same inline function in several objects: the largest.
                        if key not in found or figure[0] > found[key][0]:
                            found[key] = figure
    return found


def demangle(functions, cxxfilt):
    names = [function.name for function in functions]
    for function, shown in zip(functions, run([cxxfilt], "\n".join(names) + "\n").splitlines()):
        function.display = shown


def base_name(display):
    """The function's own name, without its scope or parameters."""
    name = display.replace("(anonymous namespace)", "{anonymous}")
    depth = 0
    for index, char in enumerate(name):
        if char == "(" and depth == 0:
            name = name[:index]
            break
        if char == "<":
            depth += 1
        elif char == ">":
            depth -= 1
    return name.rsplit("::", 1)[-1]


class Analysis:
    def __init__(self, image):
        self.image = image
        self.by_base = {}
        for function in image.functions.values():
            self.by_base.setdefault(base_name(function.display), []).append(function)
        self.known_targets = {}
        for caller_name, target_names in KNOWN_POINTER_TARGETS.items():
            caller = self.find(caller_name)
            targets = [self.find(name) for name in target_names]
            if caller is not None:
                self.known_targets[caller.address] = [target for target in targets if target is not None]

    def find_all(self, name):
        """The functions of a name: "name", or "file:name" for the local one
        of that source file (or a global one of that name)."""
        file, _, base = name.rpartition(":")
        return [f for f in self.by_base.get(base, []) if not file or f.local_file in (file, None)]

    def find(self, name):
        candidates = self.find_all(name)
        if len(candidates) > 1:
            raise SystemExit(f"stack report: more than one function named {name}: " +
                             ", ".join(function.display for function in candidates))
        return candidates[0] if candidates else None

    def worst(self, entry, pointer_targets, only_calls=None):
        """(bytes, path, functions calling through pointers, recursions,
        functions of unknown frame size) from `entry`. `pointer_targets`
        ({function address: [functions]}) says what one call through a
        pointer in a function reaches (its others stay unknown), on top of
        the known targets of every call through a pointer in the functions
        of KNOWN_POINTER_TARGETS; `only_calls` ({function address: set of
        addresses}) limits which of a function's direct calls are followed."""
        only_calls = only_calls or {}
        memo = {}
        on_path = []
        through_pointers, recursions, dynamic = set(), set(), set()

        def visit(function):
            if function.address in memo:
                return memo[function.address]
            if function in on_path:
                cycle = [base_name(f.display) for f in on_path[on_path.index(function):]]
                first = cycle.index(min(cycle))
                cycle = cycle[first:] + cycle[:first]
                recursions.add(" > ".join(cycle + cycle[:1]))
                return 0, []
            on_path.append(function)
            followed = function.callees & only_calls.get(function.address, function.callees)
            callees = [self.image.functions[address] for address in followed]
            resolved = pointer_targets.get(function.address, [])
            callees += resolved + self.known_targets.get(function.address, [])
            unresolved = 0 if function.address in self.known_targets else function.pointer_calls - (1 if resolved else 0)
            if unresolved > 0:
                through_pointers.add(base_name(function.display))
            if function.dynamic:
                dynamic.add(base_name(function.display))
            deepest, deepest_path = 0, []
            for callee in callees:
                depth, path = visit(callee)
                if depth > deepest:
                    deepest, deepest_path = depth, path
            on_path.pop()
            memo[function.address] = (function.own + deepest, [function] + deepest_path)
            return memo[function.address]

        depth, path = visit(entry)
        return depth, path, through_pointers, recursions, dynamic


def cut_calls(analysis):
    for caller_names, callee_name, _ in NOT_FOLLOWED:
        callee = analysis.find(callee_name)
        if callee is None:
            continue
        callers = analysis.image.functions.values()
        if caller_names:
            callers = [caller for name in caller_names for caller in analysis.find_all(name)]
        for caller in callers:
            caller.callees.discard(callee.address)


class Thread:
    def __init__(self, name, stack, entry, pointer_targets, only_calls=None):
        self.name = name
        self.stack = stack
        self.entry = entry
        self.pointer_targets = pointer_targets
        self.only_calls = only_calls or {}


def through_trampoline(analysis, name, stack, bodies, service):
    """A thread made by the thread module: its trampoline calls `bodies`
    (the body, or the hook trampoline and then the hook)."""
    trampoline = analysis.find(THREAD_TRAMPOLINE)
    targets = {trampoline.address: bodies[:1]}
    for caller, callee in zip(bodies, bodies[1:]):
        targets[caller.address] = [callee]
    only_calls = {}
    if service:
        before = (analysis.find(name) for name in TRAMPOLINE_CALLS_BEFORE_BODY)
        only_calls[trampoline.address] = {function.address for function in before if function is not None}
    return Thread(name, stack, trampoline, targets, only_calls)


def table_threads(image, analysis):
    """Threads of the service and start-hook tables found in the image."""
    threads = []
    for table, count, row_format, service in (
        ("KELMORA_SERVICES", "KELMORA_SERVICES_COUNT", SERVICE_ROW, True),
        ("KELMORA_ON_SYSTEM_START", "KELMORA_ON_SYSTEM_START_COUNT", HOOK_ROW, False),
    ):
        if table not in image.symbols or count not in image.symbols:
            continue
        rows = image.word(image.symbols[table])
        for index in range(image.word(image.symbols[count])):
            fields = row_format.unpack(image.read(rows + index * row_format.size, row_format.size))
            body = image.function_at(fields[0] & ~1)
            if body is None:
                raise SystemExit(f"stack report: row {index} of {table} names no function")
            if service:
                threads.append(through_trampoline(analysis, image.text(fields[1]), fields[3], [body], True))
            else:
                hook = analysis.find(HOOK_TRAMPOLINE)
                threads.append(through_trampoline(analysis, "Hook thread", fields[1], [hook, body], False))
    return threads


def load(args):
    image = Image(args.elf, args.readelf)
    read_disassembly(image, args.objdump, args.elf)
    compiled = read_call_graphs(args.callgraph_dir)
    for function in image.functions.values():
        key = (function.local_file, function.name) if function.local_file else function.name
        if key in compiled:
            function.own, function.dynamic = compiled[key]
            function.own_from_compiler = True
    demangle(list(image.functions.values()), args.cxxfilt)
    analysis = Analysis(image)
    cut_calls(analysis)
    return image, analysis


def threads_of(image, analysis):
    threads = []
    for name, stack, entry_name, bodies, service in FIXED_THREADS:
        entry = analysis.find(entry_name)
        found = [analysis.find(body) for body in bodies]
        if entry is None or None in found:
            continue
        if entry_name == THREAD_TRAMPOLINE:
            threads.append(through_trampoline(analysis, name, stack, found, service))
        else:
            threads.append(Thread(name, stack, entry, {}))
    return threads + table_threads(image, analysis)


def shown_path(path):
    names = " > ".join(base_name(function.display) for function in path[:PATH_SHOWN])
    return names + (" > ..." if len(path) > PATH_SHOWN else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    parser.add_argument("--readelf", default="arm-none-eabi-readelf")
    parser.add_argument("--cxxfilt", default="arm-none-eabi-c++filt")
    parser.add_argument("--callgraph-dir", action="append", default=[],
                        help="a folder searched for the objects' .ci files (repeatable)")
    parser.add_argument("elf")
    args = parser.parse_args()
    image, analysis = load(args)

    print(f"Stack report of {os.path.basename(args.elf)}: a thread needs its body's worst case and")
    print(f"{TASK_FRAMES} bytes of exception and switch frames, and has its stack less the {GUARD_RESERVE} bytes")
    print("the guard may take.")
    print(f"  {'thread':<24}{'stack':>6}{'needs':>7}{'left':>7}  deepest path")
    over, pointer_notes, recursions, dynamic_notes = [], [], set(), []

    def row(name, stack, needs, usable, found):
        _, path, through_pointers, cycles, dynamic = found
        left = usable - needs
        lower_bound = " (at least)" if through_pointers or cycles or dynamic else ""
        print(f"  {name:<24}{stack:>6}{needs:>7}{left:>7}  {shown_path(path)}{lower_bound}")
        if left < 0:
            over.append(name)
        if through_pointers:
            pointer_notes.append(f"    {name}: " + ", ".join(sorted(through_pointers)))
        if dynamic:
            dynamic_notes.append(f"    {name}: " + ", ".join(sorted(dynamic)))
        recursions.update(cycles)

    for thread in threads_of(image, analysis):
        found = analysis.worst(thread.entry, thread.pointer_targets, thread.only_calls)
        row(thread.name, thread.stack, found[0] + TASK_FRAMES, thread.stack - GUARD_RESERVE, found)
    reset = analysis.find("Reset_Handler")
    if reset is not None:
        found = analysis.worst(reset, {})
        row("start-up (main stack)", START_UP_STACK, found[0], START_UP_STACK, found)
    crash = analysis.find(CRASH_ENTRY)
    if crash is not None:
        depth, path, through_pointers, _, _ = analysis.worst(crash, {})
        print(f"  a crash adds {'at least ' if through_pointers else ''}{depth} bytes on the crashing thread's "
              f"stack: {shown_path(path)}")

    cuts = [(callers, callee, why) for callers, callee, why in NOT_FOLLOWED if analysis.find(callee) is not None]
    if cuts:
        print("  not followed:")
    for callers, callee, why in cuts:
        print(f"    {' or '.join(callers) + ' > ' if callers else ''}{callee}: {why}")
    if pointer_notes or recursions or dynamic_notes:
        print("  not bounded, so a figure marked \"at least\" leaves these out:")
    if pointer_notes:
        print("   calls through pointers, by the functions that make them:")
        print("\n".join(pointer_notes))
    if recursions:
        print("   recursion:")
        print("\n".join(f"    {cycle}" for cycle in sorted(recursions)))
    if dynamic_notes:
        print("   frames sized at run time:")
        print("\n".join(dynamic_notes))
    estimated = sum(1 for function in image.functions.values() if not function.own_from_compiler)
    print(f"  {estimated} functions without the compiler's figure (the C library's, libgcc's) were sized "
          "from their code")
    if over:
        print(f"stack report: the worst case exceeds the stack of {', '.join(over)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
