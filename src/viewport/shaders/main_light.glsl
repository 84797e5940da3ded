// Sun and sky.
uniform vec3 sun_I;
uniform mat3 sun_rot;
uniform float sun_cmax;
uniform vec3 Le;
uniform int sky_model;
uniform float sky_azimuth;
uniform sampler2D tex_sky_model;
// A light sample: o is a direction (w = 0) or a point (w = 1).
struct light_sample_t{vec4 o;vec4 n;vec3 L;float inv_pdf;vec2 mask;};
light_sample_t LIGHT0;
light_sample_t LIGHT1;
light_sample_t empty_light(){return light_sample_t(vec4(0.0),vec4(0.0),vec3(0.0),0.0,vec2(0.0));}
light_sample_t sample_light_sun(){
  light_sample_t l=empty_light();
  vec3 d=normalize(sun_rot*sample_cone_uniform(jitter2(sun_r),sun_cmax));
  l.o=vec4(d,0.0);
  l.inv_pdf=inv_positive(pdf_cone_uniform(sun_cmax));
  l.L=sun_I;
  l.mask=light_mask_sun;
  return l;
}
// Radiance of the sun disk along dir.
vec3 light_sun(vec3 dir,out float pdf,out vec2 mask){
  mask=light_mask_sun;
  pdf=0.0;
  if(min(dot(dir,sun_rot[2]),1.0)>sun_cmax){
    pdf=pdf_cone_uniform(sun_cmax);
    return sun_I*pdf;
  }
  return vec3(0.0);
}
vec3 scene_sky(vec3 dir){
  if(sky_model==0) return Le;
  if(dir.z<0.0) return vec3(0.0);
  float c=cos(sky_azimuth),s=sin(sky_azimuth);
  vec3 local=vec3(c*dir.x+s*dir.y,-s*dir.x+c*dir.y,dir.z);
  return Le*texture2D(tex_sky_model,dir_to_uv(local)).xyz;
}
vec3 light_sky(vec3 dir,out float pdf,out vec2 mask){
  mask=light_mask_sky;
  pdf=0.0;
  return scene_sky(dir);
}
// Once per fragment, before the camera ray: the light choice, the sun direction and the medium
// distance draws (the first and last only advance the sequence).
void gen_light_samples(){
  LIGHT0=empty_light();
  LIGHT1=empty_light();
  float choice=jitter1(env_r);
  LIGHT0=sample_light_sun();
  jitter_att=-log(1.0-jitter1(dices[0].w));
}
