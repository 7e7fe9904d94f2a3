"""Parses metrics text with the Prometheus client's parser, as a scraper does.

Argument: the URL to scrape, or "-" for text on standard input. Prints
"status CODE" and "content-type TEXT" (for a URL), then per family
"family NAME TYPE HELP" and per sample "sample NAME{k=v,...} VALUE", with
HELP and label values as JSON strings and labels sorted, so that the test
reads exactly what the parser understood. Exit 3: the parser is not
installed; exit 1: the text did not parse.
"""
import json
import sys
import urllib.error
import urllib.request

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(3)

if sys.argv[1] == "-":
    body = sys.stdin.read()
else:
    try:
        answer = urllib.request.urlopen(sys.argv[1], timeout=5)
    except urllib.error.HTTPError as error:
        print("status", error.code)
        sys.exit(0)
    body = answer.read().decode("utf-8")
    print("status", answer.status)
    print("content-type", answer.headers.get("Content-Type"))
try:
    for family in text_string_to_metric_families(body):
        print("family", family.name, family.type, json.dumps(family.documentation))
        for sample in family.samples:
            labels = ",".join("%s=%s" % (k, json.dumps(v)) for k, v in sorted(sample.labels.items()))
            print("sample", "%s{%s}" % (sample.name, labels), repr(float(sample.value)))
except Exception as error:  # any parse failure fails the test with its reason
    print("parse error:", error)
    sys.exit(1)
