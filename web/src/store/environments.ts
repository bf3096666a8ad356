// The Environments view and the environment picker beside the URL: which environment is active
// (kept per collection), and saving, deleting and importing environments with their secrets.

import { api, type Environment } from "../api";
import { isBlank } from "../logic";
import { storage } from "./core";
import type { Store } from "../store";

export class EnvironmentActions {
  chooseEnv(this: Store, name: string | null) {
    const c = this.s.collection;
    if (c) storage.set(`kelvanore.env:${c.root}`, name);
    this.set({ activeEnv: name });
  }

  async saveEnvironment(this: Store, previousName: string | null, env: Environment, secretValues: Record<string, string>) {
    const c = this.s.collection;
    if (!c) return false;
    if (isBlank(env.name)) {
      this.fail("A name is required");
      return false;
    }
    for (const [key, value] of Object.entries(secretValues)) {
      if (value === "") continue;
      if (!(await this.run(() => api.secretSet(key, value)))) return false;
    }
    return this.run(
      () => api.environmentSave(c.root, previousName, env),
      (dto) => {
        this.takeCollection(dto);
        if (previousName !== null && this.s.activeEnv === previousName) this.chooseEnv(env.name);
        this.say("Environment saved.");
      },
    );
  }

  async deleteEnvironment(this: Store, name: string) {
    const c = this.s.collection;
    if (!c) return;
    if ((await this.ask(`Delete the environment "${name}"?`, "Delete")) === null) return;
    await this.run(
      () => api.environmentDelete(c.root, name),
      (dto) => {
        this.takeCollection(dto);
        if (this.s.activeEnv === name) this.chooseEnv(null);
      },
    );
  }

  async importEnvironment(this: Store) {
    const c = this.s.collection;
    if (!c) return;
    const path = await this.pick({ title: "Import environment", filters: [{ name: "JSON", extensions: ["json"] }] });
    if (!path) return;
    await this.run(() => api.environmentImport(c.root, path), (dto) => this.takeCollection(dto));
  }
}
