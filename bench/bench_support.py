"""What the benchmarks share."""
import subprocess
from pathlib import Path


def publisher_key(packs_program: Path, folder: Path) -> tuple:
    """Makes a publisher key for one run: (its private key file, its public key)."""
    key = folder / "publisher.pem"
    public = subprocess.run([str(packs_program), "--porcelain", "keygen", str(key)], check=True,
                            capture_output=True, text=True).stdout.strip().split("\t")[1]
    return key, public
