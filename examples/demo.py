"""Mesh a few faces and print what came out."""
import tessara_mesher as tm

print("tessara_mesher loaded:", [n for n in dir(tm) if not n.startswith("_")])
