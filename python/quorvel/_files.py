"""Files and folders: the kinds of input file, and outputs that appear only
once they are complete (written beside their target and renamed)."""

from __future__ import annotations

import errno
import os
import secrets
import shutil
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO


def check_regular_file(path: Path) -> None:
    """Refuses a pipe or a device: Parquet is read by seeking to its footer,
    and Arrow's CSV reader seeks too."""
    if path.exists() and not path.is_file() and not path.is_dir():
        raise ValueError(
            f"quorvel: {path}: not a regular file (a pipe or a device cannot be read)"
        )


def file_kind(path: Path) -> str:
    suffixes = [s.lower() for s in path.suffixes]
    if suffixes and suffixes[-1] in (".parquet", ".pq"):
        return "parquet"
    if ".csv" in suffixes[-2:]:
        return "csv"
    raise ValueError(f"quorvel: {path}: unknown file type (use .parquet, .pq or .csv)")


def write_atomically(path: Path, write: Callable[[Path | BinaryIO], None]) -> None:
    """Runs write(target) for a temporary file in path's folder, then
    renames it to path; on any failure the temporary file is removed and path
    is left as it was. A path that exists but is no regular file (a device
    such as /dev/null, a named pipe, or a link to one) is written to
    directly: a rename would put a plain file in its place. A symbolic link
    is followed: the file it points to is replaced, the link stays."""
    if path.is_symlink():
        path = Path(os.path.realpath(path))
    if path.is_dir():
        raise ValueError(f"quorvel: {path} is a folder, not a file")
    if path.exists() and not path.is_file():
        # Through a file object: Arrow's own files seek, which a pipe cannot.
        with open(path, "wb") as sink:
            write(sink)
        return
    temporary = new_temporary(path, ".tmp", _create_file)
    try:
        write(temporary)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def new_temporary(target: Path, suffix: str, create: Callable[[Path], None]) -> Path:
    """A new hidden file or folder beside `target`, made by `create`. It gets
    the permissions of any new file (the umask applies); tempfile's are the
    owner's alone, and the output would keep them once renamed. The path is
    absolute, as tempfile's are: Dask workers elsewhere write into folders."""
    folder = Path(os.path.abspath(target.parent))
    # The hidden name adds a dot, a random part and the suffix: a target's
    # name near the folder's limit is cut to leave room for them.
    try:
        longest = os.pathconf(folder, "PC_NAME_MAX")
    except (OSError, ValueError):
        longest = 255
    room = longest - len(f"..{secrets.token_hex(4)}{suffix}".encode())
    name = os.fsencode(target.name)[: max(room, 1)].decode(errors="ignore")
    for _ in range(100):
        candidate = folder / f".{name}.{secrets.token_hex(4)}{suffix}"
        try:
            create(candidate)
        except FileExistsError:
            continue
        except OSError as error:
            # Named as the output the user gave, not as the hidden name.
            raise OSError(error.errno, error.strerror, str(target)) from None
        return candidate
    raise FileExistsError(errno.EEXIST, "no free temporary name", str(target))


def _create_file(path: Path) -> None:
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))


def remove_abandoned(folder: Path) -> None:
    """Removes a temporary folder of a run that failed. Tasks of that run may
    still be writing into it elsewhere (a cluster does not stop the tasks
    that are running when another fails): a file made while the folder is
    being removed keeps it from going, so removal is tried again. Once the
    folder is gone, no late task can write into it."""
    for _ in range(50):
        shutil.rmtree(folder, ignore_errors=True)
        if not folder.exists():
            return
        time.sleep(0.1)


def replace_folder(folder: Path, target: Path) -> None:
    """Puts a folder written in full at `target` (a rename); an older folder
    there is removed only once the new one is in its place."""
    if not target.exists():
        os.replace(folder, target)
        return
    old = Path(
        tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".old", dir=target.parent)
    )
    os.replace(target, old / target.name)
    try:
        os.replace(folder, target)
    except BaseException:
        os.replace(old / target.name, target)
        raise
    finally:
        shutil.rmtree(old, ignore_errors=True)
