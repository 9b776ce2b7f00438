"""Runs a script in a new interpreter: its once-only warning keys are all unused there."""
import json
import os
import subprocess
import sys


def run_fresh(script, environment=None, timeout=None):
    """Runs `script` with this process's import path and `environment` added to its variables;
    returns what it printed, read as JSON. A script still running after `timeout` seconds is
    killed and fails the test (subprocess.TimeoutExpired)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(environment or {}))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True,
                         timeout=timeout)
    return json.loads(out.stdout)
