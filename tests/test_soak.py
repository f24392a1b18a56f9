"""A short mixed soak through the built host (keep-alive HTTP and HTTPS,
uploads, downloads, WebSockets, all at once, recorded by the inspector):
no request fails and resident memory does not keep growing. bench/soak runs
the same load for five minutes and reports it."""

import unittest

import soak

SECONDS = 20
# Growth allowed after the warm-up fifth: the inspector fills its 500
# records (bodies of 256 KiB are kept in part) and the allocators settle.
GROWTH_LIMIT_KIB = 48 * 1024


class ShortSoak(unittest.TestCase):
    def test_mixed_load_without_errors_in_flat_memory(self):
        result = soak.soak_host(SECONDS)
        print(result.report())
        self.assertEqual(result.exit_code, 0)
        self.assertEqual(result.errors, [])
        for kind in ("http", "https", "upload", "download", "websocket"):
            self.assertGreater(result.counts.get(kind, 0), 0, kind)
        self.assertGreater(len(result.rss), SECONDS // 2)
        self.assertLess(result.rss_growth_kib(), GROWTH_LIMIT_KIB, result.report())


if __name__ == "__main__":
    unittest.main()
