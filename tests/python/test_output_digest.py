"""Every output bit stays as recorded: streams, statistics, decoded arrays and
interpolated values over a generated corpus (see output_corpus.py)."""

import json

import pytest
from output_corpus import DIGEST_FILE, corpus, digest_series

RECORDED = json.loads(DIGEST_FILE.read_text())
CASES = list(corpus())


def test_corpus_matches_recorded_names():
    assert sorted(name for name, _, _ in CASES) == sorted(RECORDED)


@pytest.mark.parametrize(("name", "ts", "vs"), CASES, ids=[c[0] for c in CASES])
def test_outputs_unchanged(name, ts, vs):
    assert digest_series(ts, vs) == RECORDED[name]
