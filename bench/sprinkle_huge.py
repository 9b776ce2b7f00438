"""A causal set too large for memory: a 4-d box sprinkled into file-backed storage.

Run by hand (`make bench` skips it: it writes n^2/16 bytes twice):

    python bench/sprinkle_huge.py N STORAGE_ROOT [--keep-free GB]

It first checks that STORAGE_ROOT's file system has room for the matrix plus --keep-free GB
(default 20) and refuses otherwise. Then, in one run:
  1. the disk's own pace: dd writes a file of the matrix's size and syncs it (the peer), then
     reads it back with its cached pages dropped; the file is removed;
  2. sprinkle with the memory threshold at 0, so the triangle lives in a file under
     STORAGE_ROOT: sprinkle time, then fsync of that file (time until the bits are on disk);
  3. sum over the file-backed matrix (relations and the ordering fraction, about 0.175 for a
     unit box), bytes the file occupies on disk;
then the matrix is closed, which removes its file.

Target: sprinkle + sync within 1.5x dd's write-and-sync time of the same size.
"""
import argparse
import os
import subprocess
import sys
import time

import _quorvane as q

SEED = 7
GB = 1e9
DD_BLOCK = 64 << 20


def triangle_bytes(n):
    """Bytes of the packed strictly upper triangle: row i holds words (i+1)//64 .. (n-1)//64."""
    last_word = (n - 1) // 64
    total_words = 0
    # Rows 0 .. n-2 grouped by their first word k: rows i with (i+1)//64 == k.
    for k in range(0, last_word + 1):
        first_row, end_row = max(0, 64 * k - 1), min(n - 1, 64 * k + 63)
        if first_row < end_row:
            total_words += (end_row - first_row) * (last_word - k + 1)
    return total_words * 8


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def dd_write_and_read(path, size_bytes):
    """dd's sequential write of size_bytes with a final sync, then its read with the cache dropped."""
    count = (size_bytes + DD_BLOCK - 1) // DD_BLOCK
    start = time.perf_counter()
    subprocess.run(["dd", "if=/dev/zero", f"of={path}", f"bs={DD_BLOCK}", f"count={count}", "conv=fdatasync"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    write_seconds = time.perf_counter() - start
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    start = time.perf_counter()
    subprocess.run(["dd", f"if={path}", "of=/dev/null", f"bs={DD_BLOCK}"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    read_seconds = time.perf_counter() - start
    return count * DD_BLOCK, write_seconds, read_seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("n", type=int)
    parser.add_argument("storage_root")
    parser.add_argument("--keep-free", type=float, default=20.0, help="GB to leave free on the file system")
    args = parser.parse_args()
    n, root = args.n, os.path.abspath(args.storage_root)
    if n < 2:
        sys.exit("n must be at least 2")
    os.makedirs(root, exist_ok=True)

    size = triangle_bytes(n)
    available = free_bytes(root)
    needed = size + DD_BLOCK + args.keep_free * GB
    print(f"n = {n:,}: the triangle takes {size / GB:.2f} GB; {available / GB:.1f} GB free under {root}")
    if available < needed:
        print(f"refused: needs {needed / GB:.1f} GB free ({size / GB:.2f} GB plus {args.keep_free:g} GB kept free)",
              file=sys.stderr)
        sys.exit(2)
    print(f"{os.cpu_count()} CPUs, {q.get_num_threads()} threads, load average {os.getloadavg()[0]:.1f} at start")

    dd_path = os.path.join(root, f"dd-peer-{os.getpid()}.bin")
    try:
        dd_bytes, dd_write, dd_read = dd_write_and_read(dd_path, size)
    finally:
        if os.path.exists(dd_path):
            os.remove(dd_path)
    print(f"dd write+sync  {dd_write:8.2f} s  {dd_bytes / dd_write / GB:6.2f} GB/s   "
          f"dd read {dd_read:6.2f} s  {dd_bytes / dd_read / GB:6.2f} GB/s  ({dd_bytes / GB:.2f} GB)")

    threshold = q.get_memory_threshold()
    q.set_storage_root(root)
    q.set_memory_threshold(0)
    try:
        start = time.perf_counter()
        causet = q.sprinkle(q.MinkowskiBox(4, 1.0, 1.0), n, SEED)
        sprinkle_seconds = time.perf_counter() - start
    finally:
        q.set_memory_threshold(threshold)
    path = causet.backing_file
    try:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        on_disk_seconds = time.perf_counter() - start
        disk_bytes = os.stat(path).st_blocks * 512

        start = time.perf_counter()
        relations = int(q.sum(causet).real)
        sum_seconds = time.perf_counter() - start
    finally:
        causet.close()
        del causet
    if os.path.exists(path):
        os.remove(path)

    pairs = n * (n - 1) // 2
    ratio = on_disk_seconds / dd_write
    print(f"sprinkle       {sprinkle_seconds:8.2f} s  ({sprinkle_seconds * q.get_num_threads() / pairs * 1e9:.3f} "
          f"ns per pair per thread)")
    print(f"bits on disk   {on_disk_seconds:8.2f} s  after the start of sprinkle: {ratio:.2f}x dd's write+sync "
          f"(target <= 1.5x: {'met' if ratio <= 1.5 else 'MISSED'})")
    print(f"sum            {sum_seconds:8.2f} s  {size / sum_seconds / GB:6.2f} GB/s  "
          f"({sum_seconds / dd_read:.2f}x dd's cold read)")
    print(f"bytes on disk  {disk_bytes:,} ({disk_bytes / GB:.2f} GB; the triangle {size:,})")
    print(f"relations      {relations:,}, ordering fraction {relations / pairs:.4f}")
    print(f"file removed   {'yes' if not os.path.exists(path) else 'NO'}; "
          f"load average {os.getloadavg()[0]:.1f} at end")


if __name__ == "__main__":
    main()
