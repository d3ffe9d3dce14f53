import { beforeAll, describe, expect, it } from "vitest";
import { pushEscapeLayer } from "./escape";

beforeAll(() => {
  (globalThis as any).window ??= new EventTarget();
});

const press = () => {
  const e = Object.assign(new Event("keydown", { cancelable: true }), { key: "Escape" });
  window.dispatchEvent(e);
  return e.defaultPrevented;
};

describe("Escape layers", () => {
  it("reaches only the innermost open thing", () => {
    const closed: string[] = [];
    const editor = pushEscapeLayer("editor", () => closed.push("editor"));
    const sheet = pushEscapeLayer("sheet", () => closed.push("sheet"));
    const menu = pushEscapeLayer("menu", () => closed.push("menu"));
    // An editor opened later still sits under the sheet and the menu.
    const editor2 = pushEscapeLayer("editor", () => closed.push("editor2"));
    expect(press()).toBe(true);
    expect(closed).toEqual(["menu"]);
    menu();
    press();
    sheet();
    press();
    expect(closed).toEqual(["menu", "sheet", "editor2"]);
    editor2();
    press();
    editor();
    expect(closed).toEqual(["menu", "sheet", "editor2", "editor"]);
    // With nothing open the key is left alone.
    expect(press()).toBe(false);
    expect(closed).toHaveLength(4);
  });
});
