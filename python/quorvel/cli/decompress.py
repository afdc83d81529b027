"""`quorvel decompress`: the kept points of an archive as Parquet or CSV."""

from __future__ import annotations

import argparse
import contextlib
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any, BinaryIO

from .. import _params
from .._archive import archive_files, archive_rows, parameters_of
from .._csv import Codec, codec
from .._files import write_atomically
from .._optional import require
from .._run_batch import points_schema
from .._table import decompress_batches
from ._errors import UserError
from ._paths import check_archive, check_not_input, output_kind


def add_command(
    commands: argparse._SubParsersAction[argparse.ArgumentParser],
) -> argparse.ArgumentParser:
    """Adds the command and its arguments to the parser's commands; returns
    its parser."""
    decompress = commands.add_parser(
        "decompress",
        help="write the kept points of an archive as Parquet or CSV",
        description="Write the kept points of every series of an archive as a "
        "long table (id, time, value).",
    )
    decompress.add_argument("archive", type=Path, metavar="ARCHIVE")
    decompress.add_argument(
        "output",
        type=Path,
        metavar="OUT",
        help="a .parquet or .csv file (.csv.gz, .csv.bz2, .csv.zst: compressed), "
        "or - for CSV on standard output",
    )
    for role in ("id", "time", "value"):
        decompress.add_argument(
            f"--{role}",
            metavar="COL",
            help=f"name of the {role} column written (default: the archive's "
            "own, as the input named it)",
        )
    decompress.add_argument(
        "--at",
        choices=("kept", "input"),
        default="kept",
        help="kept: the curve's points (default); input: every input time with "
        "the curve's value there (format-2 archives made with --max-error)",
    )
    for edge in ("start", "end"):
        decompress.add_argument(
            f"--{edge}",
            metavar="TIME",
            type=_time,
            help=f"only the points at or {'after' if edge == 'start' else 'before'} "
            "this time (ISO 8601, or integer nanoseconds)",
        )
    decompress.add_argument(
        "--workers", type=int, metavar="N", help="threads (default: all cores)"
    )
    decompress.set_defaults(run=run_decompress)
    return decompress


def run_decompress(arguments: argparse.Namespace) -> int:
    workers = _params.resolve_workers(arguments.workers)
    check_archive(arguments.archive)
    to_stdout = str(arguments.output) == "-"
    kind = "csv" if to_stdout else output_kind(arguments.output)
    if not to_stdout:
        check_not_input(arguments.output, arguments.archive)
    # The archive is decoded a batch of streams at a time and each batch
    # written as it comes: memory follows the batch, not the archive, whose
    # streams may hold far more points than its size suggests.
    _, schema = archive_files(arguments.archive)
    names = _output_names(parameters_of(schema.metadata or {}), arguments)
    schema = points_schema(schema.field("id").type)
    schema = require("pyarrow", "quorvel decompress").schema(
        [field.with_name(name) for field, name in zip(schema, names, strict=True)]
    )
    written = {"series": 0, "points": 0}

    def write(target: Path | BinaryIO) -> None:
        with _writer(kind, target, schema, codec(arguments.output)) as writer:
            try:
                for points in decompress_batches(
                    arguments.archive,
                    at=arguments.at,
                    start=arguments.start,
                    end=arguments.end,
                    workers=workers,
                ):
                    writer.write_table(points.rename_columns(names))
                    written["points"] += points.num_rows
            except RuntimeError as error:  # a damaged stream: the archive's fault
                raise UserError(str(error)) from None

    if to_stdout:
        write(sys.stdout.buffer)
        sys.stdout.buffer.flush()
    else:
        write_atomically(arguments.output, write)
    written["series"] = archive_rows(arguments.archive)
    # The summary goes to standard error when the points go to standard output.
    print(
        f"{written['series']:,} series, {written['points']:,} points written to "
        f"{'standard output' if to_stdout else arguments.output}",
        file=sys.stderr if to_stdout else sys.stdout,
    )
    return 0


def _output_names(
    parameters: dict[str, Any], arguments: argparse.Namespace
) -> list[str]:
    """The names of the id, time and value columns written: as asked, else the
    input's own as the archive records them (a wide table's series are named
    by their columns: id and value)."""
    recorded = parameters.get("columns")
    recorded = recorded if isinstance(recorded, dict) else {}
    names = []
    for role in ("id", "time", "value"):
        name = getattr(arguments, role) or recorded.get(role)
        names.append(name if isinstance(name, str) and name else role)
    repeated = [name for name in names if names.count(name) > 1]
    if repeated:
        raise UserError(
            f"the id, time and value columns must differ ({repeated[0]!r} is named "
            "twice; rename one with --id, --time or --value)"
        )
    return names


def _time(text: str) -> int:
    """A time on the command line: integer nanoseconds, or ISO 8601 (UTC
    unless it carries an offset)."""
    try:
        return int(text)
    except ValueError:
        pass
    import pandas as pd

    not_a_time = argparse.ArgumentTypeError(
        f"{text!r} is not an ISO 8601 time or integer nanoseconds"
    )
    try:
        instant = pd.Timestamp(text)
    except (ValueError, TypeError):
        raise not_a_time from None
    if pd.isna(instant):  # "NaT", "nat"
        raise not_a_time
    if instant.tzinfo is not None:
        instant = instant.tz_convert("UTC").tz_localize(None)
    return int(instant.value)


@contextlib.contextmanager
def _writer(
    kind: str, target: Path | BinaryIO, schema: Any, compression: Codec | None
) -> Iterator[Any]:
    """A writer of tables of points to `target`: Parquet (zstd) or CSV,
    compressed as the output's name asks (OUT.csv.gz is gzip)."""
    if kind == "parquet":
        import pyarrow.parquet as pq

        with pq.ParquetWriter(target, schema, compression="zstd") as writer:
            yield writer
        return
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    if compression is None:
        with pa_csv.CSVWriter(target, schema) as writer:
            yield writer
        return
    sink: Any = str(target) if isinstance(target, Path) else target
    with pa.output_stream(sink, compression=compression) as stream:
        with pa_csv.CSVWriter(stream, schema) as writer:
            yield writer
