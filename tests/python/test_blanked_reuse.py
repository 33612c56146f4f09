"""Comment-blanked texts kept on disk: a new process on the same cache answers exactly as the process that
blanked the texts, reads the entries instead of writing them again, and answers the same from damaged ones."""

import pathlib
import stat

import pytest

from reuse_run import child_result

SHOP = """package shop;

import java.util.List;

public class Shop {
  // prices in cents
  private int base(String name) {
    return name.length() * 100; /* "total" is not a call */
  }

  public int price(String name) {
    String label = "discount(name)";
    return base(name) - discount(name);
  }

  private int discount(String name) {
    return total(List.of(name)) / 10;
  }

  public int total(List<String> names) {
    int sum = 0;
    for (String n : names) sum += base(n);
    return sum;
  }
}
"""

CART = """package shop;

public class Cart {
  private final Shop shop = new Shop();

  public int pay(String item) {
    // price() is the shop's
    return shop.price(item) + fee(item);
  }

  private int fee(String item) {
    return item.isEmpty() ? 0 : 5;
  }
}
"""


def entries(cache_dir):
    base = pathlib.Path(cache_dir) / "blanked-v1"
    return sorted(p for p in base.rglob("*") if p.is_file()) if base.exists() else []


@pytest.fixture
def shop_repo(repo):
    repo.write("src/shop/Shop.java", SHOP)
    repo.write("src/shop/Cart.java", CART)
    repo.commit("initial")
    repo.write("src/shop/Shop.java", SHOP.replace("/ 10", "/ 20"))
    return repo


def test_a_new_process_reads_the_blanked_texts_and_answers_the_same(shop_repo, tmp_path, python_env):
    cache = tmp_path / "cache"
    cold = child_result(shop_repo.root, cache, python_env)
    assert any(f["path"].endswith("Cart.java") for f in cold["fragments"]), "the change reaches the other file"
    kept = entries(cache)
    assert kept, "the Java fragments' blanked texts are kept"
    assert stat.S_IMODE((cache / "blanked-v1").stat().st_mode) == 0o700
    assert all(stat.S_IMODE(p.stat().st_mode) == 0o600 for p in kept)
    written = {p: p.stat().st_mtime_ns for p in kept}

    assert child_result(shop_repo.root, cache, python_env) == cold
    assert {p: p.stat().st_mtime_ns for p in entries(cache)} == written, "read back, not blanked again"


def test_damaged_blanked_entries_are_blanked_afresh(shop_repo, tmp_path, python_env):
    cache = tmp_path / "cache"
    cold = child_result(shop_repo.root, cache, python_env)
    kept = entries(cache)
    assert kept
    for i, p in enumerate(kept):
        data = p.read_bytes()
        p.write_bytes(data[: len(data) // 2] if i % 2 == 0 else data[:-1] + bytes([data[-1] ^ 0xFF]))
    assert child_result(shop_repo.root, cache, python_env) == cold
    assert all(p.read_bytes() != b"" for p in entries(cache))
    assert child_result(shop_repo.root, cache, python_env) == cold
