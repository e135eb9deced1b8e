"""Worked example of the module's main job (filled in as the kernels land):
for now it imports the module and lists what it publishes."""
import _accelerators as acc

names = [k for k in vars(acc) if not k.startswith("__")]
funcs = [k for k in names if callable(getattr(acc, k)) and k != "AcceleratorAborted"]
attrs = [k for k in names if not callable(getattr(acc, k))]
print(f"_accelerators from {acc.__file__}")
print(f"{len(funcs)} functions, {len(attrs)} attributes, exception {acc.AcceleratorAborted.__name__}")
for k in attrs:
    print(f"  {k} = {getattr(acc, k)!r}")
for k in funcs:
    print(f"  {k}()")
