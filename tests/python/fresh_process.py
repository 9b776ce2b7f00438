"""Runs a script in a new interpreter: its once-only warning keys are all unused there."""
import json
import os
import subprocess
import sys

# The CPU level this run caps the module's kernels at (conftest's --cpu-level), or None; a new
# interpreter is capped alike before its script runs.
CPU_LEVEL = None


def run_fresh(script, environment=None, timeout=None):
    """Runs `script` with this process's import path and `environment` added to its variables;
    returns what it printed, read as JSON. A child still running after `timeout` seconds is
    killed and subprocess.TimeoutExpired raised (a hang fails its test instead of the run)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(environment or {}))
    if CPU_LEVEL is not None:
        script = f"import _quorvane_cpulevel\n_quorvane_cpulevel.cap({CPU_LEVEL!r})\n" + script
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True,
                         timeout=timeout)
    return json.loads(out.stdout)
