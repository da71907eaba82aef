// The page's own preferences (layout, last screen). A disk package is shown
// with them in the address ("#prefs=" and Base64 JSON); every change is
// handed to the program, which keeps them for the next package.
import { cmd } from "./commands.js";
import { invoke } from "./ipc.js";

const defaults = { layout: "full", screen: "dashboard" };

function decodeBase64Json(text) {
  const binary = atob(text);
  const raw = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return JSON.parse(new TextDecoder().decode(raw));
}

// The preferences the address carries, over the defaults; a fragment that
// does not decode leaves the defaults.
export function readPrefs(location) {
  const prefs = { ...defaults };
  // Standard Base64 carries "+" and "/": the fragment is split by hand, as
  // a form decoder would turn "+" into a space.
  const hash = location.hash.startsWith("#") ? location.hash.slice(1) : location.hash;
  const found = hash
    .split("&")
    .find((part) => part.startsWith("prefs="))
    ?.slice(6);
  if (found) {
    try {
      const given = decodeBase64Json(decodeURIComponent(found));
      if (given && typeof given === "object" && !Array.isArray(given)) {
        if (given.layout === "full" || given.layout === "compact") prefs.layout = given.layout;
        if (typeof given.screen === "string") prefs.screen = given.screen;
      }
    } catch {
      // Unreadable preferences: the defaults stand.
    }
  }
  return prefs;
}

// The UI package version the address names ("?v="), or null for the
// built-in page.
export function pageVersion(location) {
  return new URLSearchParams(location.search).get("v");
}

export function savePrefs(prefs) {
  return invoke(cmd.uiSavePrefs, { prefs: { layout: prefs.layout, screen: prefs.screen } });
}
