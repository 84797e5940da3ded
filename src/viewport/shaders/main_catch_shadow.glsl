// Shadow matte for the export margin outside the source: black with the share of sun and sky
// light that the terrain blocks as alpha.
uniform vec3 sky_mean_radiance;
uniform vec3 sun_mean_radiance;
vec4 catch_shadow(vec3 p){
  p.z+=0.002;
  vec3 sun=max(LIGHT0.L,vec3(0.0))*max(LIGHT0.o.z,0.0)/PI;
  vec3 skyDir=sample_hemi_cos(jitter2(lobes[0]));
  vec3 sky=max(scene_sky(skyDir),vec3(0.0));
  vec3 w=vec3(0.2126,0.7152,0.0722);
  float ws=dot(sun,w);
  float wk=dot(sky,w);
  float vs=shadow(p,LIGHT0.o.xyz,INF);
  float vk=shadow(p,skyDir,INF);
  float total=dot(sky_mean_radiance+sun_mean_radiance,w);
  float a=total>1e-8?max((ws*(1.0-vs)+wk*(1.0-vk))/total,0.0):0.0;
  return vec4(0.0,0.0,0.0,a);
}
