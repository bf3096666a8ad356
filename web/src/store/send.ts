// The Requests view's sends: a tab's request as it stands goes to the back end with the active
// environment and the variables; the response lands in the tab, and what the scripts changed and
// the captures found is stored in the variables, the environment or the collection.

import { api, errorCode, errorText, newSendId, type SendResponseDto } from "../api";
import { planCaptures, planScriptChanges, type SecretWrite } from "../logic";
import { builtRequest, type Tab } from "./tabs";
import type { Store } from "../store";

export class SendActions {
  async send(this: Store, id: number) {
    const c = this.s.collection;
    const t = this.s.tabs.find((x) => x.id === id);
    if (!c || !t || t.sendId) return;
    const b = builtRequest(t);
    if (!b.ok) return this.patchTab(id, { error: b.error, notice: null }, false);
    const sendId = newSendId();
    this.patchTab(id, { sendId, error: null, notice: null }, false);
    let response: SendResponseDto;
    try {
      response = await api.requestSend(c.root, b.request, this.s.activeEnv, this.s.globals, this.s.runtime, sendId);
      performance.mark("send-reply");
    } catch (e) {
      if (errorCode(e) === "cancelled") {
        this.patchTab(id, { sendId: null, notice: "Send cancelled." }, false);
        return;
      }
      response = {
        status: 0,
        headers: [],
        body: "",
        bodySize: 0,
        durationMs: 0,
        error: errorText(e),
        errorCode: errorCode(e),
        captured: [],
        script: { changes: [], log: [], tests: [] },
      };
    }
    this.patchTab(id, { sendId: null, response }, false);
    await keepVariables(this, response, t);
  }

  async cancel(this: Store, id: number) {
    const t = this.s.tabs.find((x) => x.id === id);
    if (!t?.sendId) return;
    try {
      await api.requestCancel(t.sendId);
    } catch (e) {
      this.patchTab(id, { error: errorText(e) }, false);
    }
  }
}

/** Stores what a send's scripts changed and what its captures found. */
async function keepVariables(store: Store, response: SendResponseDto, tab: Tab) {
  const c = store.s.collection;
  if (!c) return;
  const env = store.s.activeEnv ? (c.environments.find((e) => e.name === store.s.activeEnv) ?? null) : null;
  const plan = planScriptChanges(response.script?.changes ?? [], {
    runtime: store.s.runtime,
    globals: store.s.globals,
    collection: c.meta.variables,
    environment: env ? env.variables : null,
  });
  store.set({ runtime: plan.runtime });
  if (plan.globals !== store.s.globals) store.setGlobals(plan.globals);
  const secrets: SecretWrite[] = [...plan.secrets];
  let envVars = plan.environment ?? env?.variables ?? null;
  let collVars = plan.collection ?? c.meta.variables;
  let envChanged = plan.environment !== null;
  let collChanged = plan.collection !== null;
  const captures = planCaptures(env ? envVars! : collVars, response.captured ?? []);
  secrets.push(...captures.secrets);
  if (captures.changed) {
    if (env) {
      envVars = captures.variables;
      envChanged = true;
    } else {
      collVars = captures.variables;
      collChanged = true;
    }
  }
  const problems: string[] = [];
  for (const s of secrets) {
    try {
      await api.secretSet(s.key, s.value);
    } catch (e) {
      problems.push(errorText(e));
    }
  }
  try {
    if (env && envChanged && envVars) {
      store.takeCollection(await api.environmentSave(c.root, env.name, { name: env.name, variables: envVars }));
    }
    if (collChanged) {
      const meta = store.s.collection?.meta ?? c.meta;
      store.takeCollection(await api.collectionMetaSave(c.root, { ...meta, variables: collVars }));
    }
  } catch (e) {
    problems.push(errorText(e));
  }
  const notes = [captures.notice, ...problems].filter((x): x is string => !!x);
  if (notes.length) store.patchTab(tab.id, { notice: notes.join("\n") }, false);
}
