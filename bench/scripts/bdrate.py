#!/usr/bin/env python3
"""Bjontegaard delta rate of a test encoder against a reference encoder.

Each encoder gives its rate points as "kbit/s,PSNR" pairs (four or more). Log10 of the rate is
fitted by a cubic in PSNR (least squares; exact through four points), both cubics are integrated
over the PSNR interval the two curves share, and the mean log-rate difference becomes a
percentage: negative means the test encoder needs fewer bits for the same quality.

usage: bdrate.py --ref R1,P1 R2,P2 ... --test R1,P1 R2,P2 ...
   or: bdrate.py --self-test
"""
import math
import sys


def solve(a, b):
    """Gaussian elimination with partial pivoting; a is n x n, b has n entries."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        if abs(m[p][c]) < 1e-300:
            raise ValueError("the rate points do not determine a cubic (repeated PSNR values?)")
        m[c], m[p] = m[p], m[c]
        for r in range(c + 1, n):
            f = m[r][c] / m[c][c]
            for k in range(c, n + 1):
                m[r][k] -= f * m[c][k]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        x[r] = (m[r][n] - sum(m[r][k] * x[k] for k in range(r + 1, n))) / m[r][r]
    return x


def cubic_fit(xs, ys):
    """Coefficients c0..c3 of the least-squares cubic y = c0 + c1 x + c2 x^2 + c3 x^3."""
    if len(xs) < 4:
        raise ValueError("at least four rate points are needed")
    ata = [[sum(x ** (i + j) for x in xs) for j in range(4)] for i in range(4)]
    aty = [sum(y * x ** i for x, y in zip(xs, ys)) for i in range(4)]
    return solve(ata, aty)


def integral(c, lo, hi):
    def prim(x):
        return sum(c[i] * x ** (i + 1) / (i + 1) for i in range(4))
    return prim(hi) - prim(lo)


def bd_rate(ref, test):
    """ref and test: lists of (kbit/s, PSNR). Returns the BD-rate of test against ref in percent."""
    for pts in (ref, test):
        if any(r <= 0 for r, _ in pts):
            raise ValueError("rates must be positive")
    # PSNR is centred on the mean of all points so that the normal equations stay well conditioned.
    shift = sum(p for _, p in ref + test) / len(ref + test)
    fits = []
    for pts in (ref, test):
        xs = [p - shift for _, p in pts]
        ys = [math.log10(r) for r, _ in pts]
        fits.append((cubic_fit(xs, ys), min(xs), max(xs)))
    lo = max(fits[0][1], fits[1][1])
    hi = min(fits[0][2], fits[1][2])
    if hi <= lo:
        raise ValueError("the two curves share no PSNR interval")
    diff = (integral(fits[1][0], lo, hi) - integral(fits[0][0], lo, hi)) / (hi - lo)
    return (10 ** diff - 1) * 100


def parse(args):
    return [tuple(float(v) for v in a.split(",")) for a in args]


def self_test():
    # A test curve that needs exactly 10% more rate at every PSNR gives +10%.
    ref = [(1000, 34.0), (1800, 36.5), (3000, 38.7), (5200, 41.0)]
    test = [(r * 1.1, p) for r, p in ref]
    got = bd_rate(ref, test)
    assert abs(got - 10.0) < 1e-9, got
    # Swapped roles give 1/1.1 - 1.
    got = bd_rate(test, ref)
    assert abs(got - (1 / 1.1 - 1) * 100) < 1e-9, got
    # Only the shared PSNR interval counts: the curves overlap on 32..39 dB only, and both lie
    # on one quadratic in PSNR, so the fits are exact and the answer is the constant -20%.
    f = lambda p: 10 ** (0.5 + 0.08 * p - 0.0004 * p * p)
    ref = [(f(p), p) for p in (30, 33, 36, 39)]
    test = [(f(p) * 0.8, p) for p in (32, 35, 38, 41)]
    got = bd_rate(ref, test)
    assert abs(got + 20.0) < 1e-6, got
    print("bdrate self-test passed")


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return 0
    try:
        i_ref, i_test = argv.index("--ref"), argv.index("--test")
    except ValueError:
        print(__doc__, file=sys.stderr)
        return 2
    if i_ref < i_test:
        ref, test = argv[i_ref + 1:i_test], argv[i_test + 1:]
    else:
        test, ref = argv[i_test + 1:i_ref], argv[i_ref + 1:]
    try:
        print("%+.2f" % bd_rate(parse(ref), parse(test)))
    except ValueError as e:
        print("bdrate: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
