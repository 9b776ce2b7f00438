"""The main job: what the module offers so far."""
import _quorvane as q

print(q.__doc__)
g = q.MemoryGovernor.instance()
gib = 1 << 30
print(f"RAM total {g.get_total_system_ram() / gib:.1f} GiB, available {g.get_available_system_ram() / gib:.1f} GiB, "
      f"safety margin {g.get_safety_margin() / gib:.2f} GiB")
