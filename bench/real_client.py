#!/usr/bin/env python3
"""Times one pyspark query on several routes to the same Spark Connect server.

Run by the bench (tarnwick_bench) inside its network namespace: one session
per route, all in this process, and the query run on each route in turn,
round by round, so that whatever else the machine is doing falls on every
route alike. A round runs the straight route first and then each proxy. With
two proxies or more, each round starts one route later than the one before
(straight, A, B; A, B, straight; B, straight, A), so that every route runs in
every place of a round and none follows itself: both change a query's time by
a few milliseconds. The figures go to standard output as "name value" lines,
the times of every round as JSON to --samples.

With --spark-home it only imports what a run needs and prints the pyspark
package folder, the SPARK_HOME of the server.
"""

import argparse
import json
import os
import random
import statistics
import sys
import time


def spark_home():
    import grpc  # noqa: F401  what the client side needs, checked at once
    import pandas  # noqa: F401
    import pyarrow  # noqa: F401
    import pyspark
    from pyspark.sql.connect.session import SparkSession  # noqa: F401

    return os.path.dirname(pyspark.__file__)


def small_query(spark, rows):
    got = spark.sql("select 1").collect()
    if len(got) != 1 or got[0][0] != 1:
        raise RuntimeError(f"select 1 returned {got!r}")


def large_query(spark, rows):
    # Two 8-byte columns: about 16 bytes a row in Arrow.
    frame = spark.range(rows).selectExpr("id", "id / 3 as third").toPandas()
    if len(frame) != rows or frame["id"].iloc[-1] != rows - 1:
        raise RuntimeError(f"{len(frame)} rows instead of {rows}")


QUERIES = {"small": small_query, "large": large_query}


def quantile(values, q):
    ordered = sorted(values)
    position = q * (len(ordered) - 1)
    low = int(position)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (position - low)


def summary(values):
    return {
        "median": statistics.median(values),
        "p10": quantile(values, 0.1),
        "p90": quantile(values, 0.9),
        "min": min(values),
        "max": max(values),
    }


def median_interval(values, resamples=2000):
    """A 95 % bootstrap interval of the median of `values`."""
    draw = random.Random(0)  # the same values give the same interval
    medians = sorted(statistics.median(draw.choices(values, k=len(values)))
                     for _ in range(resamples))
    return medians[int(0.025 * resamples)], medians[int(0.975 * resamples)]


def differences(figures, name, later, earlier):
    """Per-round `later` minus `earlier`: their summary and the interval."""
    changes = [a - b for a, b in zip(later, earlier)]
    for stat, value in summary(changes).items():
        figures[f"{name}_{stat}"] = value
    low, high = median_interval(changes)
    figures[f"{name}_ci_low"] = low
    figures[f"{name}_ci_high"] = high


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spark-home", action="store_true")
    parser.add_argument("--query", choices=sorted(QUERIES), default="small")
    parser.add_argument("--rows", type=int, default=3_000_000,
                        help="rows of the large query")
    parser.add_argument("--pairs", type=int, default=300,
                        help="measured rounds")
    parser.add_argument("--warmup", type=int, default=20,
                        help="rounds run first and not counted")
    parser.add_argument("--straight", help="Spark Connect URL, no proxy")
    parser.add_argument("--through", action="append", default=[],
                        help="Spark Connect URL through a proxy; repeatable")
    parser.add_argument("--samples", help="JSON file for every round's times")
    args = parser.parse_args()
    if args.spark_home:
        print(spark_home())
        return 0
    if not args.straight or not args.through:
        parser.error("--straight and at least one --through are needed")

    from pyspark.sql import SparkSession

    names = ["straight"] + [f"through{i + 1}" for i in range(len(args.through))]
    urls = [args.straight] + args.through
    sessions = [SparkSession.builder.remote(url).create() for url in urls]
    query = QUERIES[args.query]
    times = {name: [] for name in names}
    orders = []  # of the measured rounds
    started = time.monotonic()
    for round_number in range(args.warmup + args.pairs):
        count = len(names)
        shift = round_number % count if count > 2 else 0
        order = [(shift + k) % count for k in range(count)]
        for index in order:
            start = time.perf_counter()
            query(sessions[index], args.rows)
            elapsed_ms = (time.perf_counter() - start) * 1e3
            if round_number >= args.warmup:
                times[names[index]].append(elapsed_ms)
        if round_number >= args.warmup:
            orders.append([names[index] for index in order])
    seconds = time.monotonic() - started
    for session in sessions:
        session.stop()

    figures = {"pairs": args.pairs, "seconds": seconds}
    for name in names:
        for stat, value in summary(times[name]).items():
            figures[f"{name}.{stat}"] = value
    for name in names[1:]:
        differences(figures, f"{name}.added", times[name], times["straight"])
        if name != "through1":
            differences(figures, f"{name}.vs_through1", times[name],
                        times["through1"])
    for name, value in figures.items():
        print(f"{name} {value:.6f}")
    if args.samples:
        with open(args.samples, "w") as out:
            json.dump({"query": args.query, "rows": args.rows,
                       "routes": dict(zip(names, urls)), "figures": figures,
                       "orders": orders, "times_ms": times},
                      out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
