import unittest

from pelktest import PelkTestCase


class Smoke(PelkTestCase):
    def test_tapd_starts(self):
        r = self.run_tapd()
        self.assertEqual(r.status, 0, r)


if __name__ == "__main__":
    unittest.main()
