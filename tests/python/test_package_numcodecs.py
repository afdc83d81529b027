"""The numcodecs codec: every sample within its bound, checked exactly, on
real data; rows of a chunk along its last axis; zarr arrays of both formats
and xarray datasets; its configuration; damaged or lying bytes refused."""

import importlib.metadata
import subprocess
import sys
from fractions import Fraction

import numcodecs
import numpy as np
import pytest
import xarray as xr
import zarr
from vega_datasets import data

import quorvel.numcodecs as qnc
from quorvel.numcodecs import Quorvel, QuorvelSerializer


def temperatures():
    """A year of hourly air temperatures in Seattle, in degrees Fahrenheit."""
    return data.seattle_temps()["temp"].to_numpy(dtype=np.float64)


def within(given, decoded, bound):
    """Whether every decoded sample lies within the bound of its value,
    compared exactly."""
    bound = Fraction(float(bound))
    return all(
        abs(Fraction(float(v)) - Fraction(float(d))) <= bound
        for v, d in zip(given.ravel(), decoded.ravel(), strict=True)
    )


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("bound", [0.0, 0.05, 1.0])
def test_every_sample_is_within_the_bound(dtype, bound):
    given = temperatures().astype(dtype)
    codec = Quorvel(max_error=bound)
    encoded = codec.encode(given)
    decoded = codec.decode(encoded)
    assert decoded.dtype == given.dtype
    assert decoded.shape == given.shape
    assert within(given, decoded, bound)
    if bound >= 0.05:
        assert len(encoded) < given.nbytes / 8
    out = np.empty_like(given)
    codec.decode(encoded, out=out)
    assert out.tobytes() == decoded.tobytes()


def test_rows_of_a_chunk_along_its_last_axis():
    # Three rows of different ranges: relative_error is a share of each row's.
    rows = temperatures()[:3000].reshape(3, 1000) * np.array([[1.0], [100.0], [1e-6]])
    codec = Quorvel(relative_error=0.01)
    decoded = codec.decode(codec.encode(rows)).reshape(rows.shape)
    for given, back in zip(rows, decoded, strict=True):
        assert within(given, back, 0.01 * (given.max() - given.min()))
    # Each row is its own series: the same bytes as a row alone, in order.
    alone = [Quorvel(relative_error=0.01).encode(row) for row in rows]
    head = qnc.HEAD_BYTES + 8 * 3
    assert codec.encode(rows)[head:] == b"".join(a[qnc.HEAD_BYTES + 8 :] for a in alone)


def test_the_configuration_round_trips_and_the_codec_is_found_by_its_id():
    codec = numcodecs.get_codec({"id": "quorvel", "max_error": 0.25})
    assert isinstance(codec, Quorvel)
    assert codec.get_config() == {
        "id": "quorvel", "max_error": 0.25, "relative_error": None, "workers": 1,
        "nan": "raise",
    }  # fmt: skip
    assert numcodecs.get_codec(codec.get_config()).get_config() == codec.get_config()
    groups = {
        group: {e.name: e.value for e in importlib.metadata.entry_points(group=group)}
        for group in ("numcodecs.codecs", "zarr.codecs")
    }
    assert groups["numcodecs.codecs"]["quorvel"] == "quorvel.numcodecs:Quorvel"
    assert groups["zarr.codecs"]["numcodecs.quorvel"] == (
        "quorvel.numcodecs:QuorvelSerializer"
    )


@pytest.mark.parametrize(
    ("keywords", "error", "message"),
    [
        ({}, ValueError, "needs max_error= or relative_error="),
        ({"max_error": -1.0}, ValueError, "0 or more"),
        ({"max_error": 1.0, "relative_error": 0.1}, ValueError, "not both"),
    ],
)
def test_a_codec_without_one_bound_is_refused(keywords, error, message):
    with pytest.raises(error, match=message):
        Quorvel(**keywords)


def test_what_the_codec_does_not_take():
    codec = Quorvel(max_error=0.1)
    with pytest.raises(TypeError, match="float32 or float64, not int64"):
        codec.encode(np.arange(10))
    with pytest.raises(ValueError, match="non-finite value at index 3"):
        codec.encode(np.array([1.0, 2.0, 3.0, np.nan]))


def damaged(encoded, how):
    data = bytearray(encoded)
    if how == "magic":
        data[0] ^= 1
    elif how == "rows":
        data[8:16] = (10**12).to_bytes(8, "little")
    elif how == "size":
        data[qnc.HEAD_BYTES : qnc.HEAD_BYTES + 8] = (2**64 - 1).to_bytes(8, "little")
    elif how == "length":
        data[16:24] = (10**12).to_bytes(8, "little")
    elif how == "truncated":
        del data[-5:]
    return bytes(data)


@pytest.mark.parametrize("how", ["magic", "rows", "size", "length", "truncated"])
def test_damaged_or_lying_bytes_are_refused(how):
    codec = Quorvel(max_error=0.1)
    encoded = codec.encode(temperatures()[:2000].reshape(2, 1000))
    with pytest.raises(RuntimeError, match="corrupt"):
        codec.decode(damaged(encoded, how))


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_a_zarr_array_keeps_every_sample_within_the_bound(tmp_path, zarr_format):
    given = temperatures()[:8000].reshape(4, 2000)
    where = tmp_path / "temperatures.zarr"
    if zarr_format == 2:
        codecs = {"compressors": Quorvel(max_error=0.1)}
    else:
        codecs = {"serializer": QuorvelSerializer(max_error=0.1), "compressors": None}
    array = zarr.create_array(
        store=str(where), shape=given.shape, chunks=(2, 700), dtype="f8",
        zarr_format=zarr_format, **codecs,
    )  # fmt: skip
    array[:] = given
    # Read in a process of its own, which finds the codec by its entry point.
    code = (
        "import numpy, sys, zarr; a = zarr.open_array(sys.argv[1]); "
        "numpy.save(sys.argv[2], a[:])"
    )
    back = tmp_path / "back.npy"
    subprocess.run([sys.executable, "-c", code, str(where), str(back)], check=True,
                   timeout=120)  # fmt: skip
    assert within(given, np.load(back), 0.1)


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_xarray_stores_a_variable_with_the_codec(tmp_path, zarr_format):
    given = temperatures()
    dataset = xr.Dataset(
        {"temp": (("hour",), given, {"units": "degF"})},
        coords={"hour": np.arange(len(given))},
    )
    if zarr_format == 2:
        encoding = {"temp": {"compressors": Quorvel(max_error=0.05)}}
    else:
        encoding = {
            "temp": {
                "serializer": QuorvelSerializer(max_error=0.05),
                "compressors": None,
            }
        }
    where = tmp_path / "seattle.zarr"
    # Consolidated metadata is not part of zarr's format 3.
    consolidated = zarr_format == 2
    dataset.to_zarr(
        where, encoding=encoding, zarr_format=zarr_format, consolidated=consolidated
    )
    back = xr.open_zarr(where, consolidated=consolidated)
    assert back.temp.attrs["units"] == "degF"
    assert within(given, back.temp.to_numpy(), 0.05)
