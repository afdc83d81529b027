"""`quorvel compress` of a Parquet dataset (a folder or a glob), and of any
Parquet input given `--scheduler`.

A dataset smaller than LOCAL_CLUSTER_BYTES is read whole and compressed in
this process, as a file is. A larger one runs on a Dask cluster started here,
of this process's threads (the batch module releases the GIL, so threads
scale), one partition at a time, so that it need not fit in memory. With
`--scheduler` it runs on that cluster, whose workers must see the same files.
The archive is a file (every series, in id order), or a folder of archive
files, one per partition, for outputs too large for one.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import logging
import os
import shutil
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

from .. import _params
from .._archive import check_replaceable, read_archive, write_archive
from .._columns import Columns, input_columns
from .._dataset import Dataset, open_dataset, read_piece
from .._files import file_kind, new_temporary, replace_folder
from .._optional import require
from .._schema import encode_parameters
from .._table import compress_source
from ._errors import UserError
from ._paths import check_not_input
from ._progress import ProgressBar
from ._summary import load_libraries, print_summary

# Datasets of at least this many bytes of files run on a local Dask cluster.
LOCAL_CLUSTER_BYTES = 512 << 20
FEATURE = "quorvel compress on a Dask cluster"


def run_compress_dataset(
    arguments: argparse.Namespace, settings: _params.Settings, workers: int
) -> int:
    columns = input_columns(arguments.id, arguments.time, arguments.value)
    scheduler = arguments.scheduler
    if scheduler is not None and arguments.workers is not None:
        raise UserError(
            "--workers sets the threads of this machine; with --scheduler the "
            "cluster's workers do the work"
        )
    if arguments.input.is_file() and file_kind(arguments.input) != "parquet":
        raise UserError(f"{arguments.input}: --scheduler needs Parquet input")
    output, folder = _output(arguments.output)
    dataset = open_dataset(arguments.input, columns)
    if not folder:
        for file in dataset.files:
            check_not_input(output, file)
    if dataset.rows == 0:
        raise ValueError("quorvel: empty table")
    size = sum(file.stat().st_size for file in dataset.files)

    load_libraries()
    started = time.perf_counter()
    with ProgressBar("compress") as bar:
        if scheduler is None and size < LOCAL_CLUSTER_BYTES:
            archive = _compress_here(
                dataset, columns, settings, workers, arguments.nan, bar.update
            )
            if folder:
                _write_folder(archive, output)
            else:
                write_archive(archive, output)
        else:
            archive = _compress_on_dask(
                arguments,
                columns,
                settings,
                workers,
                output,
                folder,
                dataset.rows,
                bar.update,
            )
    print_summary(archive, time.perf_counter() - started, output)
    return 0


def _output(text: str) -> tuple[Path, bool]:
    """The archive's path, and whether it is a folder (a path ending in a
    separator, or an existing folder)."""
    path = Path(text)
    if text.endswith(("/", os.sep)) or path.is_dir():
        try:
            check_replaceable(path)
        except ValueError as error:
            raise UserError(str(error)) from None
        return path, True
    if path.suffix.lower() not in (".parquet", ".pq"):
        raise UserError(
            f"{path}: the archive must end in .parquet or .pq, or be a folder "
            "(ending in /)"
        )
    if not path.parent.is_dir():
        raise UserError(f"{path.parent}: no such folder")
    return path, False


def _compress_here(
    dataset: Dataset,
    columns: Columns,
    settings: _params.Settings,
    workers: int,
    nan: str,
    progress: Callable[[int, int], None],
) -> Any:
    pa = require("pyarrow", "quorvel compress")
    table = pa.concat_tables(
        read_piece(piece, dataset.schema) for piece in dataset.pieces
    )
    return compress_source(table, columns, settings, workers, nan, progress)


def _write_folder(archive: Any, target: Path) -> None:
    """An archive of one file as an archive folder."""
    check_replaceable(target)
    folder = new_temporary(target, ".tmp", os.mkdir)
    try:
        write_archive(archive, folder / "part-00000.parquet")
        replace_folder(folder, target)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise


def _compress_on_dask(
    arguments: argparse.Namespace,
    columns: Columns,
    settings: _params.Settings,
    workers: int,
    output: Path,
    folder: bool,
    rows: int,
    progress: Callable[[int, int], None],
) -> Any:
    """Runs the compression on a Dask cluster (the scheduler's, or one of
    threads started here); returns the archive as a pyarrow Table."""
    distributed = require("distributed", FEATURE, "dask")
    # Imported only now: quorvel.dask needs the extra.
    dask_compress = importlib.import_module("quorvel.dask._compress")
    dask_archive = importlib.import_module("quorvel.dask._archive")
    with contextlib.ExitStack() as stack:
        if arguments.scheduler is not None:
            client = stack.enter_context(distributed.Client(arguments.scheduler))
        else:
            cluster = stack.enter_context(
                distributed.LocalCluster(
                    n_workers=1,
                    threads_per_worker=workers,
                    processes=False,
                    dashboard_address=None,
                    # The scheduler's HTTP server (health and metrics) on a
                    # free port of the loopback, not on 8787 of every interface.
                    scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                    silence_logs=logging.ERROR,
                )
            )
            client = stack.enter_context(distributed.Client(cluster))
        try:
            archive = dask_compress.compress_with_settings(
                arguments.input,
                columns,
                settings,
                arguments.nan,
            )
            if folder:
                write = dask_archive.DatasetWrite(archive, output)
                try:
                    futures = client.compute(write.tasks)
                    done = _follow(distributed, futures, rows, progress, _second)
                    _check_not_empty(sum(series for series, _ in done))
                    write.finish(done)
                except BaseException:
                    write.abandon()
                    raise
                return read_archive(output)
            futures = client.compute(archive.to_delayed())
            frames = _follow(distributed, futures, rows, progress, _points)
            _check_not_empty(sum(len(frame) for frame in frames))
            return _gathered(archive, frames, output)
        except (RuntimeError, distributed.scheduler.KilledWorker) as error:
            raise UserError(f"the Dask run failed: {error}") from None


def _check_not_empty(series: int) -> None:
    """Refuses an archive of no series, as compressing in this process does:
    the input had rows (see run_compress_dataset), so nan="drop" dropped all."""
    if series == 0:
        raise ValueError("quorvel: empty table (every value is NaN or infinite)")


def _second(result: tuple[int, int]) -> int:
    return result[1]


def _points(frame: Any) -> int:
    return int(frame["n_input"].sum())


def _follow(
    distributed: Any,
    futures: list[Any],
    rows: int,
    progress: Callable[[int, int], None],
    points: Callable[[Any], int],
) -> list[Any]:
    """The futures' results in their order, with `progress` called as each
    one ends (with its points)."""
    done = 0
    for future in distributed.as_completed(futures):
        done += points(future.result())
        progress(done, rows)
    progress(rows, rows)
    return [future.result() for future in futures]


def _gathered(archive: Any, frames: list[Any], output: Path) -> Any:
    """The partitions' frames as one archive table in id order, written to
    `output`."""
    pa = require("pyarrow", "quorvel compress")
    frames_module = importlib.import_module("quorvel.dask._frames")

    schema = frames_module._frame_schema(archive._meta)
    tables = [frames_module._archive_table(frame, schema) for frame in frames]
    table = pa.concat_tables(tables).sort_by("id")
    parameters = archive._meta.attrs[frames_module.PARAMETERS]
    table = table.replace_schema_metadata(encode_parameters(parameters))
    write_archive(table, output)
    return table
