"""Archives: Parquet with zstd columns and the call's parameters in the file's
metadata; written whole or not at all; read back exactly."""

import json
import os
import stat
import threading

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from package_support import long_table

import _quorvel
import quorvel


@pytest.fixture(scope="module")
def archive():
    rows = long_table([40, 1, 700, 90], ids=["a", "b", "c", "d"])
    table = pa.table({"id": rows.ids, "time": rows.times, "value": rows.values})
    return quorvel.compress_table(table, n_out=12, method="rdpn", epsilon=0.125)


def files_in(folder):
    return sorted(path.name for path in folder.iterdir())


def test_round_trip_with_parameters_and_zstd(tmp_path, archive):
    path = tmp_path / "series.parquet"
    quorvel.write_archive(archive, path)
    assert files_in(tmp_path) == ["series.parquet"]
    back = quorvel.read_archive(path)
    assert back.equals(archive)
    parameters = quorvel.archive_parameters(back)
    assert parameters == {
        "version": quorvel.__version__,
        "method": "rdpn",
        "n_out": 12,
        "epsilon": 0.125,
        "format": 2,
        "nan": "raise",
        "columns": {"id": "id", "time": "time", "value": "value"},
    }
    # The parameters are plain JSON in the file's own key-value metadata.
    file = pq.ParquetFile(path)
    assert json.loads(file.metadata.metadata[b"quorvel"]) == parameters
    group = file.metadata.row_group(0)
    assert {group.column(i).compression for i in range(group.num_columns)} == {"ZSTD"}
    assert quorvel.decompress_table(path).equals(quorvel.decompress_table(archive))


def test_a_table_without_parameters_gets_the_version(tmp_path):
    stream = _quorvel.compress_rdp([1, 2, 3], [1.0, 2.0, 0.0], 0.1)
    table = pa.table({"id": [1], "stream": [stream]})
    path = tmp_path / "plain.parquet"
    quorvel.write_archive(table, path)
    assert quorvel.archive_parameters(quorvel.read_archive(path)) == {
        "version": quorvel.__version__
    }


@pytest.mark.parametrize(
    ("table", "error", "message"),
    [
        ({"id": [1]}, ValueError, "no column 'stream'"),
        ("not a table", TypeError, "must be a pyarrow Table"),
    ],
)
def test_bad_archives_write_nothing(tmp_path, table, error, message):
    if isinstance(table, dict):
        table = pa.table(table)
    with pytest.raises(error, match=message):
        quorvel.write_archive(table, tmp_path / "out.parquet")
    assert files_in(tmp_path) == []


def test_a_failed_write_leaves_the_old_file_and_no_temporary(tmp_path, archive):
    path = tmp_path / "series.parquet"
    path.write_bytes(b"old")
    # A column Parquet cannot store makes the writer fail midway.
    bad = archive.append_column(
        "union",
        pa.UnionArray.from_sparse(pa.array([0] * 4, pa.int8()), [pa.array([1] * 4)]),
    )
    with pytest.raises(pa.ArrowNotImplementedError):
        quorvel.write_archive(bad, path)
    assert files_in(tmp_path) == ["series.parquet"]
    assert path.read_bytes() == b"old"
    with pytest.raises(FileNotFoundError):
        quorvel.write_archive(archive, tmp_path / "absent" / "series.parquet")


def test_reading_what_is_not_an_archive(tmp_path):
    plain = tmp_path / "plain.parquet"
    pq.write_table(pa.table({"id": [1], "stream": [b"x"]}), plain)
    with pytest.raises(ValueError, match="is not a quorvel archive"):
        quorvel.read_archive(plain)
    garbage = tmp_path / "garbage.parquet"
    garbage.write_bytes(b"PAR1 but not really")
    with pytest.raises(ValueError, match="cannot read as Parquet"):
        quorvel.read_archive(garbage)
    with pytest.raises(FileNotFoundError):
        quorvel.read_archive(tmp_path / "absent.parquet")


def test_a_named_pipe_is_written_to_not_replaced(tmp_path, archive):
    # A rename would put a plain file in the pipe's place, and its reader
    # would wait forever.
    pipe = tmp_path / "pipe.parquet"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(
        target=lambda: received.append(pipe.read_bytes()), daemon=True
    )
    reader.start()
    quorvel.write_archive(archive, pipe)
    reader.join(timeout=60)
    assert stat.S_ISFIFO(pipe.lstat().st_mode)
    table = pq.read_table(pa.BufferReader(received[0]))
    assert table.replace_schema_metadata(None).equals(
        archive.replace_schema_metadata(None)
    )
    assert quorvel.archive_parameters(table)["n_out"] == 12


def test_a_device_is_written_to_not_replaced(tmp_path, archive):
    # As root, a rename onto /dev/null would replace the device with a file.
    device = tmp_path / "null"
    try:
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device needs privileges")
    quorvel.write_archive(archive, device)
    assert stat.S_ISCHR(device.lstat().st_mode)
    assert files_in(tmp_path) == ["null"]
