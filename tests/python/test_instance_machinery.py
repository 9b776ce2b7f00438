"""What every class of the module shares beneath its members: how a long chain of objects is
freed, and which Python classes may derive from ours. Faults here kill the interpreter, so each
case runs in a child process."""
import json

import pytest

from test_storage_faults import run_child

# A chain of matrices, each holding the next in its attributes, so freeing the head frees the
# chain in nested deallocations whatever the arithmetic keeps alive. Each link also holds an
# object of every kind (and an accelerator, whose wrapper a member hands out again) and, last, a
# probe whose release runs Python code: links freed past the nesting limit wait, with what they
# hold, in a list, and the probe's code runs while they do.
CHAIN = """
import gc, json, weakref
import _quorvane as q

ACTION = {action!r}
LINKS = 600

class Sub(q.FloatMatrix):
    pass

class Finalised(q.FloatMatrix):
    def __del__(self):
        run_probe(self.index)

owners = [q.FloatMatrix(2) for _ in range(LINKS)]
handed_out = []
weak = []       # per link: what it holds and the link after it, all freed by now or waiting

def run_probe(i):
    [w() for w in weak[i]]          # a waiting referent reads as gone
    if ACTION in ("collect", "finaliser"):
        gc.collect()
    elif ACTION == "get_objects":
        gc.get_objects()
    elif ACTION == "automatic":
        [[] for _ in range(50)]
    elif ACTION == "resurrect":
        handed_out.append(owners[i].get_accelerator())

links = [q.IntegerMatrix(2) for _ in range(LINKS)]
everything = []
for i, link in enumerate(links):
    if i + 1 < LINKS:
        link.next = links[i + 1]
    held = {{"matrix": q.IntegerMatrix(2), "vector": q.FloatVector(3), "region": q.MinkowskiDiamond(2),
             "lazy": q.lazy_add(q.FloatMatrix(2), q.FloatMatrix(2)), "subclass": Sub(2),
             "accelerator": owners[i].get_accelerator()}}
    link.__dict__.update(held)
    weak.append([weakref.ref(o) for o in held.values()] + [weakref.ref(links[(i + 1) % LINKS])])
    everything += weak[i]
    if ACTION == "finaliser":
        link.probe = Finalised(2)
        link.probe.index = i
    else:
        link.probe = q.IntegerMatrix(2)
        everything.append(weakref.ref(link.probe, lambda r, i=i: run_probe(i)))
head = links[0]
del links, link, held
if ACTION == "automatic":
    gc.set_threshold(1)
if ACTION == "resurrect":
    gc.disable()                    # only the member reaches what waits
del head
gc.enable()
gc.set_threshold(700)
gc.collect()
print(json.dumps([sum(w() is not None for w in everything),
                  sorted({{a.__class__.__name__ for a in handed_out}}), len(handed_out)]))
"""


@pytest.mark.parametrize("action", ["collect", "get_objects", "automatic", "finaliser", "resurrect"])
def test_python_code_run_while_a_long_chain_is_freed_finds_no_dead_object(action):
    """Objects released past the nesting limit wait in a list with no references; a collection,
    the collector's object list or a member that hands out an existing wrapper (an accelerator)
    used from a weakref callback or `__del__` while the list drains reached them and freed them a
    second time. Matrices, vectors, regions, LazyMatrix, accelerators and Python subclasses all
    take that path."""
    alive, handed_out, count = json.loads(run_child(CHAIN.format(action=action)))
    assert alive == 0
    if action == "resurrect":
        assert handed_out == ["IOAccelerator"] and count == 600


def test_weakref_callbacks_that_collect_during_a_long_chain_of_results():
    """Each lazy sum keeps its operands alive, so dropping the last frees them all past the
    nesting limit; every dropped operand's weakref callback collects."""
    out = run_child("""
        import gc, json, weakref
        import _quorvane as q
        refs = []
        x = q.FloatMatrix(2)
        for _ in range(3000):
            m = q.FloatMatrix(2)
            refs.append(weakref.ref(m, lambda r: gc.collect()))
            x = x + m
        del x, m
        gc.collect()
        print(json.dumps(sum(r() is not None for r in refs)))
    """)
    assert json.loads(out) == 0


# Pairs of our classes a Python class might derive from; its objects would need two C++ values.
TWO_BASES = [
    ("FloatMatrix", "IntegerMatrix", (2,)),
    ("FloatVector", "IntegerVector", (3,)),
    ("MinkowskiDiamond", "MinkowskiBox", (2,)),
    ("LazyMatrix", "FloatMatrix", (2,)),
    ("FloatMatrix", "MatrixBase", (2,)),
    ("FloatMatrix", "FloatVector", (2,)),
]


def test_a_class_with_two_library_bases_is_refused_with_type_error():
    """The construction guard's lookup of the one library base threw through a C entry point
    and aborted the process for a class with two."""
    out = run_child(f"""
        import json
        import _quorvane as q
        outcomes = []
        for first, second, args in {TWO_BASES!r}:
            Both = type("Both", (getattr(q, first), getattr(q, second)), {{}})
            for make in (lambda: Both(*args), lambda: Both.__new__(Both, *args)):
                try:
                    make()
                    outcomes.append("made")
                except TypeError as e:
                    outcomes.append(str(e))
        print(json.dumps(outcomes))
    """)
    outcomes = json.loads(out)
    assert len(outcomes) == 2 * len(TWO_BASES)
    for (first, second, _), message in zip([p for p in TWO_BASES for _ in range(2)], outcomes):
        assert message == (f"Both derives from more than one Quorvane class (_quorvane.{first} and "
                           f"_quorvane.{second}); a class can extend only one")
