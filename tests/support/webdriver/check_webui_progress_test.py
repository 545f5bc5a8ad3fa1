"""The progress watcher's judgement of the page's download figures: a figure
that goes back is a fault unless a run of downloads ended in between, as the
page showed it or as the agent's own readings show it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_webui_progress import figure_fallbacks  # noqa: E402


def syncing(when, figure):
    return (when, "syncing", f"Syncing: down {figure}%")


class FigureFallbacksTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("back within one run, the agent read no end",
             [syncing(1, 40), syncing(2, 38)], [(0.5, 35), (1.5, 40), (2.5, 41)], [(40, 38)]),
            ("a run the page saw end at 100",
             [syncing(1, 99), syncing(2, 100), syncing(3, 2)], [], []),
            ("a run the page saw end in another state",
             [syncing(1, 99), (2, "synced", "Synced"), syncing(3, 2)], [], []),
            ("an end the page missed and the agent read",
             [syncing(1, 97), syncing(2, 99), syncing(4, 2)], [(1.5, 98), (2.5, 99), (3, 100), (3.5, 2)], []),
            ("an end the agent read as the next run's 0",
             [syncing(1, 98), syncing(2, 99), syncing(4, 5)], [(1.5, 98), (2.5, 99), (3, 0), (3.5, 5)], []),
            ("the agent's 0 before the run the page shows",
             [syncing(1, 5), syncing(2, 3)], [(0.5, 0), (1.5, 5), (1.8, 5)], [(5, 3)]),
            ("the agent's 100 before the run the page shows",
             [(0, "synced", "Synced"), syncing(1, 5), syncing(2, 3)], [(0.5, 100), (1.5, 5), (1.8, 5)], [(5, 3)]),
            ("an end read before the page showed what came before the higher figure",
             [syncing(1, 30), syncing(3, 60), syncing(5, 20)], [(0.5, 20), (0.8, 100), (2, 45), (4, 60)],
             [(60, 20)]),
            ("syncing without a figure stays in the run",
             [syncing(1, 50), (2, "syncing", "Syncing"), syncing(3, 40)], [], [(50, 40)]),
        ]
        for name, samples, readings, expected in cases:
            with self.subTest(name):
                self.assertEqual(figure_fallbacks(samples, readings), expected)


if __name__ == "__main__":
    unittest.main()
