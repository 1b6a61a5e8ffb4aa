// Settings of the simulation model that are not user preferences. Kept free
// of UI and store imports so the model runs headless.

export interface AvatarHosts {
  /** Host of user avatars ("/g?b=qq&nk=<id>&s=640"). */
  user: string
  /** Host of group avatars ("/gh/<id>/<id>/640/"). */
  group: string
}

export const avatarHosts: AvatarHosts = {
  user: 'q1.qlogo.cn',
  group: 'p.qlogo.cn',
}

export function setAvatarHosts(hosts: Partial<AvatarHosts>): void {
  Object.assign(avatarHosts, hosts)
}
